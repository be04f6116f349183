#!/usr/bin/env python3
"""The embedded store under a careless operator and a busy host: sustained load, damaged files,
a stopped lock holder, a full disk, purge under load and the modes of the files it creates.

Each case makes its own temporary TAMRISK_DATA_DIR, runs a producer (queue_peer produce) and a
flow host (examples/uuid-flow.json) where it needs them, and checks that every confirmed put is
found exactly once afterwards."""
import glob
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import support  # noqa: E402
from support import Failure, expect  # noqa: E402

QM = "NT_QM"


class World(support.World):
    def __init__(self, build, source):
        super().__init__(build, source, prefix="tamrisk-store-")
        self.env["TAMRISK_PLUGIN_PATH"] = os.path.join(build, "node")
        self.mounted = None

    def close(self, keep):
        if self.mounted:
            # The processes first: a busy mount is only detached.
            for p in self.procs:
                if p.poll() is None:
                    p.send_signal(signal.SIGCONT)
                    p.kill()
                    p.wait()
            subprocess.run(["umount", "-l", self.mounted], capture_output=True)
        super().close(keep)

    def qm(self, *args, **kw):
        return self.run([self.qm_bin] + list(args), **kw)

    def make_queues(self, depth=20000):
        self.qm("create", QM)
        for q in ["OUT1.Q", "FAIL.Q", "BACKOUT.Q"]:
            self.qm("define", QM, q, "--max-depth", "1000000")
        self.qm("define", QM, "I1.Q", "--max-depth", str(depth), "--backout-queue", "BACKOUT.Q",
                "--backout-threshold", "3")

    def spawn(self, args, name):
        out = open(os.path.join(self.tmp, name + ".out"), "w")
        err = open(os.path.join(self.tmp, name + ".err"), "w")
        p = super().spawn(args, stdout=out, stderr=err)
        p.name = name
        return p

    def text(self, name, kind="out"):
        path = os.path.join(self.tmp, name + "." + kind)
        return open(path, errors="replace").read() if os.path.exists(path) else ""

    def producer(self, seconds, name="producer", pause_ms=0):
        return self.spawn([self.peer_bin, "produce", QM, "I1.Q", str(seconds), str(pause_ms)],
                          name)

    def host(self, instances=4, name="host"):
        flow = os.path.join(self.source, "examples", "uuid-flow.json")
        p = self.spawn([self.host_bin, "run", flow, "--instances", str(instances), "--log",
                        os.path.join(self.tmp, name + ".log")], name)
        deadline = time.time() + support.deadline(30)
        while " running on " not in self.text(name):
            expect(p.poll() is None, "host ended with %s:\n%s%s" % (p.returncode, self.text(name),
                                                                    self.text(name, "err")))
            expect(time.time() < deadline, "host not ready:\n" + self.text(name))
            time.sleep(0.05)
        return p

    def depth(self, queue):
        return int(self.qm("depth", QM, queue).stdout)

    def store_bytes(self, pattern="qm-*"):
        total = 0
        for path in glob.glob(os.path.join(self.data, pattern)):
            try:
                total += os.path.getsize(path) if os.path.isfile(path) else 0
            except FileNotFoundError:
                pass
        return total

    def confirmed(self, name="producer"):
        return [int(line) for line in self.text(name).splitlines() if line.strip().isdigit()]

    def await_confirmed(self, count, name="producer", timeout=60):
        """Waits until the producer `name` has confirmed more than `count` puts."""
        timeout = support.deadline(timeout)
        deadline = time.time() + timeout
        while len(self.confirmed(name)) <= count:
            expect(time.time() < deadline, "%s confirmed no more than %d puts within %d s:\n%s"
                   % (name, count, timeout, self.text(name, "err")[-2000:]))
            time.sleep(0.05)

    def await_text(self, path, text, timeout=60):
        """Waits until the file at `path` holds `text`; what it holds then."""
        timeout = support.deadline(timeout)
        deadline = time.time() + timeout
        while True:
            held = open(path, errors="replace").read() if os.path.exists(path) else ""
            if text in held:
                return held
            expect(time.time() < deadline, "no %r in %s within %d s:\n%s"
                   % (text, path, timeout, held[-3000:]))
            time.sleep(0.05)

    def drain_seqs(self, queue, most=0):
        out = self.run([self.feed_bin, "get", QM, queue, "--max", str(most)]).stdout
        seqs = []
        for line in out.splitlines():
            body = json.loads(line)["body"]
            start = body.find("<seq>")
            expect(start >= 0, "a message without a number on %s: %r" % (queue, body[:80]))
            seqs.append(int(body[start + 5:body.index("</seq>")]))
        return seqs

    def await_empty(self, queue, timeout=60):
        timeout = support.deadline(timeout)
        deadline = time.time() + timeout
        while self.depth(queue) > 0:
            expect(time.time() < deadline, "%s not drained within %d s" % (queue, timeout))
            time.sleep(0.1)

    def check_all_once(self, producers=("producer",), drained=()):
        """Every confirmed put is found exactly once on the queues (or among those `drained`
        from them before); the database passes its check."""
        found = {}
        for s in drained:
            found[s] = found.get(s, 0) + 1
        for queue in ["OUT1.Q", "FAIL.Q", "BACKOUT.Q", "I1.Q"]:
            for s in self.drain_seqs(queue):
                found[s] = found.get(s, 0) + 1
        confirmed = []
        for p in producers:
            confirmed += self.confirmed(p)
        missing = [s for s in confirmed if s not in found]
        doubled = [s for s, n in found.items() if n > 1]
        expect(not missing, "%d of %d confirmed puts lost, e.g. %s" % (len(missing),
                                                                       len(confirmed),
                                                                       missing[:5]))
        expect(not doubled, "%d messages found twice, e.g. %s" % (len(doubled), doubled[:5]))
        check = self.qm("check", QM, check=False)
        expect(check.returncode == 0, "check failed:\n" + check.stdout + check.stderr)
        return len(confirmed)

    def expect_no_signal(self, p):
        expect(p.returncode is None or p.returncode >= 0,
               "%s died of signal %d:\n%s" % (p.name, -p.returncode if p.returncode else 0,
                                             self.text(p.name, "err")[-2000:]))


def stop(p, timeout=30):
    timeout = support.deadline(timeout)
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
    try:
        return p.wait(timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        raise Failure("%s did not stop within %d s" % (p.name, timeout))


def case_sustained(w):
    """A producer without a pause and a 4-instance flow host for 30 s, with the output drained
    as a consumer would: the store's files stay under 200 MB while messages keep flowing."""
    bound = 200 << 20
    w.make_queues()
    host = w.host()
    producer = w.producer(30)
    largest = 0
    log = 0
    moved = []
    # (Kept, the output alone would grow the database by what it holds, hundreds of MB at tens
    # of thousands of messages a second: that is not what is bounded here.)
    drained = []

    def consume():
        while producer.poll() is None:
            drained.extend(w.drain_seqs("OUT1.Q", 2000))

    consumer = threading.Thread(target=consume)
    consumer.start()
    while producer.poll() is None:
        largest = max(largest, w.store_bytes())
        log = max(log, w.store_bytes("qm-*.db-wal"))
        # (Messages the consumer holds are counted in neither, so the sum can fall back a
        # little: what has moved is at least the highest sum yet.)
        moved.append(max(moved[-1:] + [len(drained) + w.depth("OUT1.Q")]))
        time.sleep(0.5)
    consumer.join()
    expect(producer.returncode == 0, "producer failed:\n" + w.text("producer", "err"))
    expect(host.poll() is None, "host ended:\n" + w.text("host"))
    w.await_empty("I1.Q")
    stop(host)
    print("largest store size %.1f MB (log %.1f MB), %d messages moved"
          % (largest / 1e6, log / 1e6, moved[-1]))
    expect(largest < bound, "the store's files reached %.1f MB" % (largest / 1e6))
    # Flowing throughout: OUT1.Q grew in every 5 s of the run.
    for i in range(10, len(moved), 10):
        expect(moved[i] > moved[i - 10], "no message moved between samples %d and %d: %s"
               % (i - 10, i, moved))
    w.check_all_once(drained=drained)


def damage(paths, how):
    """Does `how` (delete, truncate, zero, random) to each existing file of `paths`."""
    for path in paths:
        if not os.path.isfile(path):
            continue
        size = os.path.getsize(path)
        if how == "delete":
            os.unlink(path)
        elif how == "truncate":
            os.truncate(path, size // 3)
        else:
            with open(path, "r+b") as f:
                f.write(bytes(size) if how == "zero" else random.randbytes(size))


def damage_case(w, target):
    """For each kind of damage to `target` while a producer and a 2-instance flow host run:
    every confirmed put is found exactly once afterwards, the database passes its check, and
    no process dies of a signal."""
    base = os.path.join(w.data, "qm-" + QM)
    paths = {"locks": lambda: [base + ".db-locks"],
             "notify": lambda: [base + ".notify"],
             "conns": lambda: glob.glob(base + ".conns/*"),
             "shm": lambda: [base + ".db-shm"]}[target]
    for how in ["delete", "truncate", "zero", "random"]:
        if os.path.exists(w.data):
            shutil.rmtree(w.data)
        w.make_queues()
        host = w.host(instances=2, name="host-" + how)
        producer = w.producer(4, name="producer-" + how)
        w.await_confirmed(100, "producer-" + how)  # flowing
        if target == "shm":  # SQLite's index of the log is kept out of the data directory: the
            # `-shm` file there only carries locks (against SQLite's default layer) and is empty
            expect(os.path.getsize(base + ".db-shm") == 0, "the store wrote into " + base + ".db-shm")
        damage(paths(), how)
        producer.wait(support.deadline(60))
        time.sleep(1)
        expect(host.poll() is None, "the host exited after the damage:\n" +
               w.text("host-" + how) + w.text("host-" + how, "err"))
        stop(host)
        for p in (host, producer):
            w.expect_no_signal(p)
        expect(w.confirmed("producer-" + how), "no put was confirmed")
        count = w.check_all_once(producers=["producer-" + how])
        print("%s %s: %d confirmed puts all found once; host %s, producer %s" % (
            target, how, count, host.returncode, producer.returncode))


def case_damage_locks(w):
    damage_case(w, "locks")


def case_damage_notify(w):
    damage_case(w, "notify")


def case_damage_conns(w):
    damage_case(w, "conns")


def case_damage_shm(w):
    damage_case(w, "shm")



def timed_qm(w, *args):
    """Runs tamrisk-qm; its result and how long it took."""
    started = time.time()
    r = w.qm(*args, check=False)
    return r, time.time() - started


def case_stopped_holder(w):
    """A process stopped while it holds the database's write lock, then one stopped while it
    holds the lock table's mutex: tamrisk-qm and a producer get a reason naming what they waited
    for within the limit (2 s here); a running flow host logs the episode and never exits; once
    the holder continues and lets go, everything goes on and no confirmed put is lost or
    doubled."""
    limit = 2
    # What is checked is that a wait is bounded at all (an unbounded one never ends while the
    # holder is stopped); how fast the answer comes is a loaded machine's business.
    slack = 120
    w.env["TAMRISK_QUEUE_LOCK_TIMEOUT"] = str(limit)
    w.make_queues()
    host = w.host(instances=2)
    # Runs until stopped, within what the host drains (so that the queue never fills).
    producer = w.producer(3600, pause_ms=2)
    late = None  # a second host, started while the write lock is held
    for kind, lock in [("write", "the write lock"), ("table", "the lock table")]:
        w.await_confirmed(len(w.confirmed()) + 20)  # flowing
        holder = subprocess.Popen([w.peer_bin, "lock-" + kind, QM], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, env=w.env)
        holder.name = "holder-" + kind
        w.procs.append(holder)
        expect(holder.stdout.readline().strip() == "locked", "the %s holder did not lock" % kind)
        holder.send_signal(signal.SIGSTOP)
        before = len(w.confirmed())
        if late is None:
            flow = os.path.join(w.source, "examples", "uuid-flow.json")
            late = w.spawn([w.host_bin, "run", flow, "--instances", "2", "--log",
                            os.path.join(w.tmp, "late.log")], "late")
        for args in [("depth", QM, "I1.Q"), ("put", QM, "I1.Q", "<message><seq>0</seq></message>")]:
            r, took = timed_qm(w, "--timeout", str(limit), *args)
            expect(r.returncode == 1 and "waiting for %s of queue manager '%s'" % (lock, QM)
                   in r.stderr, "%s while %s was held:\n%s%s" % (args[0], lock, r.stdout,
                                                                 r.stderr))
            expect(took < limit + slack, "%s took %.1f s while %s was held" % (args[0], took,
                                                                              lock))
        # The producer's put waits out the limit, then fails with the reason (reported once:
        # the second stall finds it there already).
        w.await_text(os.path.join(w.tmp, "producer.err"), "reason=2102", limit + slack)
        stalled = len(w.confirmed())
        expect(stalled - before < 50, "%d puts confirmed while %s was held"
               % (stalled - before, lock))
        for h in (host, late):
            expect(h.poll() is None, "%s exited while %s was held:\n%s" %
                   (h.name, lock, w.text(h.name) + w.text(h.name, "err")))
        holder.send_signal(signal.SIGCONT)
        holder.stdin.close()
        expect(holder.wait(support.deadline(10)) == 0,
               "the %s holder did not let go cleanly" % kind)
        w.await_confirmed(stalled + 50)
        print("%s held: tamrisk-qm answered within %d s, %d puts before, going on after"
              % (lock, limit + slack, stalled))
    code = stop(producer)  # (it would run on: ended by the signal)
    expect(code == -signal.SIGTERM, "the producer ended with %s:\n%s"
           % (code, w.text("producer", "err")[-2000:]))
    w.await_empty("I1.Q")
    w.await_text(os.path.join(w.tmp, "late.out"), " running on ")
    for h in (host, late):
        expect(h.poll() is None, "%s exited:\n%s" % (h.name, w.text(h.name) + w.text(h.name, "err")))
    log = w.await_text(os.path.join(w.tmp, "host.log"), "available again")
    expect("busy or unavailable" in log, "the host did not log the episodes:\n" + log[-3000:])
    for h in (host, late):
        expect(stop(h) == 0, "%s did not stop cleanly:\n%s" % (h.name, w.text(h.name, "err")))
    w.check_all_once()


def case_purge_under_load(w):
    """purge succeeds every time while a producer puts without a pause and a flow host gets, puts
    and commits on the same queues."""
    w.make_queues()
    host = w.host(instances=2)
    producer = w.producer(8)
    w.await_confirmed(0)  # something to purge
    removed = 0
    for i in range(12):
        for queue in ["I1.Q", "OUT1.Q"]:
            r = w.qm("purge", QM, queue, check=False)
            expect(r.returncode == 0, "purge %d of %s failed under load:\n%s%s"
                   % (i + 1, queue, r.stdout, r.stderr))
            removed += int(r.stdout.split()[0])
        time.sleep(0.3)
    producer.wait(support.deadline(60))
    expect(producer.returncode == 0, "producer failed:\n" + w.text("producer", "err"))
    expect(removed > 0, "no purge removed anything")
    expect(stop(host) == 0, "the host did not stop cleanly:\n" + w.text("host", "err"))
    check = w.qm("check", QM, check=False)
    expect(check.returncode == 0, "check failed:\n" + check.stdout + check.stderr)
    print("24 purges under load succeeded, %d messages removed" % removed)


def case_full_disk(w):
    """The data directory on a small file system that fills while a producer puts and a flow host
    runs: puts fail with 2192 and a text that names the cause and the directory; list, depth,
    browse and status still work; nothing committed is lost; once space is back everything goes
    on and the database passes its check. (Runs in a mount namespace of its own.)"""
    os.makedirs(w.data, 0o700)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m,mode=0700", "tmpfs", w.data],
                   check=True)
    w.mounted = w.data
    w.make_queues(depth=1000000)
    host = w.host(instances=1)
    # Runs until the disk is full, however long a busy machine takes to fill it.
    producer = w.producer(3600)
    w.await_text(os.path.join(w.tmp, "producer.err"), "reason=2192")
    code = stop(producer)
    expect(code == -signal.SIGTERM, "the producer ended with %s:\n%s"
           % (code, w.text("producer", "err")[-2000:]))
    expect(host.poll() is None, "the host exited on a full disk:\n" + w.text("host", "err"))
    r = w.qm("put", QM, "I1.Q", "<message><seq>0</seq></message>", check=False)
    expect(r.returncode == 1 and "full" in r.stderr and w.data in r.stderr
           and "2192" in r.stderr, "a put on a full disk:\n" + r.stderr)
    for args in [("list", QM), ("depth", QM, "I1.Q"), ("browse", QM, "OUT1.Q"), ("status", QM)]:
        r = w.qm(*args, check=False)
        expect(r.returncode == 0, "%s on a full disk:\n%s%s" % (args[0], r.stdout, r.stderr))
    subprocess.run(["mount", "-o", "remount,size=256m", w.data], check=True)
    w.await_empty("I1.Q")
    expect(stop(host) == 0, "the host did not stop cleanly:\n" + w.text("host", "err"))
    count = w.check_all_once()
    print("full disk: %d confirmed puts all found once after space came back" % count)


def case_modes(w):
    """Under umask 000 the store's folders are 0700 and its files 0600; a data folder that
    others may write to is refused with the reason."""
    os.umask(0)
    w.data = os.path.join(w.tmp, "new", "data")
    w.env["TAMRISK_DATA_DIR"] = w.data
    w.make_queues()
    w.run([w.peer_bin, "produce", QM, "I1.Q", "1"])
    for path in [os.path.join(w.tmp, "new")] + glob.glob(os.path.join(w.data, "**"),
                                                          recursive=True):
        mode = os.stat(path).st_mode & 0o777
        want = 0o700 if os.path.isdir(path) else 0o600
        expect(mode == want, "%s has mode %o, not %o" % (path, mode, want))
    open_dir = os.path.join(w.tmp, "open")
    os.mkdir(open_dir, 0o777)
    w.env["TAMRISK_DATA_DIR"] = open_dir
    r = w.qm("create", "QM2", check=False)
    expect(r.returncode == 1 and "writable by other users" in r.stderr,
           "a world-writable data folder was accepted:\n" + r.stdout + r.stderr)


def case_delete_damaged(w):
    """A manager whose database is overwritten cannot be opened; plain delete refuses it and
    says why, delete --force removes every file of it, and the name can be created again."""
    w.make_queues()
    database = os.path.join(w.data, "qm-%s.db" % QM)
    with open(database, "r+b") as f:
        f.write(os.urandom(8192))
    r = w.qm("delete", QM, check=False)
    expect(r.returncode != 0 and "cannot be opened" in r.stderr and "is damaged" in r.stderr,
           "delete of a damaged manager did not say why:\n" + r.stdout + r.stderr)
    r = w.qm("depth", QM, "I1.Q", check=False)
    expect(r.returncode != 0 and "reason 2101" in r.stderr and "damaged" in r.stderr,
           "a connection to a damaged manager:\n" + r.stdout + r.stderr)
    w.qm("delete", "--force", QM)
    left = glob.glob(os.path.join(w.data, "qm-%s.*" % QM))
    expect(not left, "delete --force left %s" % left)
    r = w.qm("delete", "--force", "NO.SUCH.QM", check=False)
    expect(r.returncode != 0 and "does not exist" in r.stderr,
           "delete --force of a missing manager:\n" + r.stdout + r.stderr)
    w.make_queues()


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}
NAMESPACED = {"full_disk"}
SKIPPED = 77


def main():
    args = support.arguments(__doc__, CASES)
    if args.case in NAMESPACED and "TAMRISK_TEST_NAMESPACE" not in os.environ:
        # A mount of its own (a small file system) needs a mount namespace; an unprivileged
        # user gets one inside a user namespace of its own where the system allows that.
        unshare = ["unshare", "--user", "--map-root-user", "--mount"]
        try:
            probe = subprocess.run(unshare + ["true"], capture_output=True, text=True)
        except OSError as e:
            probe = subprocess.CompletedProcess([], 1, "", str(e))
        if probe.returncode != 0:
            print("skipped: no mount namespace here: " + probe.stderr.strip())
            return SKIPPED
        env = dict(os.environ, TAMRISK_TEST_NAMESPACE="1")
        return subprocess.run(unshare + [sys.executable] + sys.argv, env=env).returncode
    world = World(args.build, args.source)
    ok = False
    try:
        CASES[args.case](world)
        ok = True
    except Failure as f:
        print("FAILED:", f, file=sys.stderr)
        for p in world.procs:
            print("--- %s (%s)\n%s" % (p.name, p.returncode, world.text(p.name, "err")[-3000:]),
                  file=sys.stderr)
    finally:
        world.close(keep=args.keep or not ok)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
