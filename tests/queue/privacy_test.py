#!/usr/bin/env python3
"""Files the programs make are private whatever the umask, and another local user can neither
swap the data directory nor plant the files the programs open.

    privacy_test.py CASE --build BUILD_DIR --source SOURCE_DIR

modes        under umask 000: tamrisk-qm create/define/put and tamrisk-broker with --log and
             --pid-file leave only 0700 folders and 0600 files (the pid file 0644)
amqp_modes   the same for create --amqp (a private RabbitMQ node of the test's own): the binding,
             its queue settings and the password are 0600; another user reads none of them
swap         (root) a second user moves the data directory aside and puts a manager of its own in
             its place: the owner's puts are refused, the planted manager is left untouched
planted      (root) a binding, password, log and pid file that another user planted or linked are
             refused with the reason, and nothing is written through them

Cases that need root or RabbitMQ print why and exit with 77 (skipped) without them."""
import argparse
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

QM = "PRIV_QM"
OTHER = 65534  # the second user, "nobody" on Debian
SKIP = 77


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failure(what)


def need_root():
    if os.geteuid() != 0:
        raise Skip("needs root to act as a second user (setpriv --reuid=%d)" % OTHER)
    if shutil.which("setpriv") is None:
        raise Skip("setpriv (util-linux) is not installed")


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class World:
    def __init__(self, build, source):
        self.build, self.source = build, source
        self.tmp = tempfile.mkdtemp(prefix="tamrisk-privacy-")
        # Traversable by the second user, so that it can reach the places the cases open to it.
        os.chmod(self.tmp, 0o755)
        self.data = os.path.join(self.tmp, "new", "data")
        self.env = dict(os.environ, TAMRISK_DATA_DIR=self.data,
                        TAMRISK_PLUGIN_PATH=os.path.join(build, "node"))
        self.env.pop(  # the password comes from the binding in these cases
            "TAMRISK_AMQP_PASSWORD", None)
        self.qm_bin = os.path.join(build, "queue", "tamrisk-qm")
        self.peer_bin = os.path.join(build, "tests", "queue_peer")
        self.host_bin = os.path.join(build, "host", "tamrisk-broker")
        self.procs = []
        self.cleanups = []

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for c in reversed(self.cleanups):
            c()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run(self, args, status=0, env=None, as_other=False, timeout=120):
        if as_other:
            args = ["setpriv", "--reuid=%d" % OTHER, "--regid=%d" % OTHER, "--clear-groups",
                    "--"] + args
        r = subprocess.run(args, capture_output=True, text=True, timeout=timeout,
                           env=env or self.env)
        if status is not None and r.returncode != status:
            raise Failure("%s ended with %d (expected %d):\n%s%s" % (
                " ".join(args), r.returncode, status, r.stdout, r.stderr))
        return r

    def qm(self, *args, status=0, env=None, as_other=False):
        return self.run([self.qm_bin] + list(args), status=status, env=env, as_other=as_other)

    def make_queues(self, env=None, as_other=False):
        self.qm("create", QM, env=env, as_other=as_other)
        for q in ["I1.Q", "OUT1.Q", "FAIL.Q"]:
            self.qm("define", QM, q, env=env, as_other=as_other)

    def flow(self):
        with open(os.path.join(self.source, "examples", "uuid-flow.json")) as f:
            text = f.read().replace('"NT_QM"', '"%s"' % QM)
        path = os.path.join(self.tmp, "flow.json")
        with open(path, "w") as f:
            f.write(text)
        return path

    def host(self, *options):
        p = subprocess.Popen([self.host_bin, "run", self.flow()] + list(options),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             env=self.env)
        self.procs.append(p)
        return p


def snapshot(top):
    """Every path under top with its size and modification time."""
    seen = {}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            seen[path] = (st.st_size, st.st_mtime_ns)
    return seen


def expect_private(paths, exceptions=None):
    exceptions = exceptions or {}
    for path in paths:
        want = exceptions.get(path, 0o700 if os.path.isdir(path) else 0o600)
        expect(mode_of(path) == want, "%s has mode %04o, not %04o" % (path, mode_of(path), want))


def under(top):
    found = [top]
    for root, dirs, files in os.walk(top):
        found += [os.path.join(root, n) for n in dirs + files]
    return found


def case_modes(w):
    """Under umask 000 every folder and file the programs make is private."""
    os.umask(0)
    w.make_queues()
    w.run([w.peer_bin, "produce", QM, "I1.Q", "3"])
    run_dir = os.path.join(w.tmp, "run")
    os.mkdir(run_dir, 0o755)
    log = os.path.join(run_dir, "host.log")
    pid_file = os.path.join(run_dir, "host.pid")
    host = w.host("--log", log, "--pid-file", pid_file)
    deadline = time.monotonic() + 60
    while not os.path.exists(pid_file):
        expect(time.monotonic() < deadline and host.poll() is None,
               "the host wrote no pid file:\n%s" % (host.stdout.read() if host.poll() else ""))
        time.sleep(0.05)
    # The pid file is readable by all on purpose (service managers, monitoring); the rest private.
    expect_private([log, pid_file], {pid_file: 0o644})
    host.send_signal(signal.SIGTERM)
    expect(host.wait(60) == 0, "host exit %s:\n%s" % (host.returncode, host.stdout.read()))
    expect_private(under(os.path.join(w.tmp, "new")))


class Node:
    """One private RabbitMQ node (scripts/amqp-node.sh) in a folder of the test's own."""

    def __init__(self, w):
        if not os.path.exists("/usr/lib/rabbitmq/bin/rabbitmq-server"):
            raise Skip("RabbitMQ is not installed (scripts/install-deps.sh installs it)")
        self.w = w
        self.dir = os.path.join(w.tmp, "node")
        self.script = os.path.join(w.source, "scripts", "amqp-node.sh")
        w.cleanups.append(self.stop)
        w.run(["bash", self.script, "start", self.dir], timeout=600)
        w.run(["bash", self.script, "add-vhost", self.dir, "privacy"], timeout=300)
        env = dict(line.strip().partition("=")[::2] for line in open(os.path.join(self.dir, "env")))
        with open(os.path.join(self.dir, "password")) as f:
            password = f.read().strip()
        self.url = "amqp://%s:%s@127.0.0.1:%s/privacy" % (env["AMQP_USER"], password,
                                                          env["AMQP_PORT_1"])
        self.password = password

    def stop(self):
        subprocess.run(["bash", self.script, "stop", self.dir], capture_output=True, timeout=120)


def case_amqp_modes(w):
    """create --amqp under umask 000: the data folder 0700, binding, queue settings and password
    0600; another user can read none of them nor write beside them."""
    node = Node(w)
    os.umask(0)
    w.qm("create", QM, "--amqp", node.url)
    w.qm("define", QM, "I1.Q")
    base = os.path.join(w.data, "qm-%s" % QM)
    for suffix in [".amqp", ".amqp-queues", ".amqp-password"]:
        expect(os.path.exists(base + suffix), "no %s%s" % (base, suffix))
    expect_private(under(os.path.join(w.tmp, "new")))
    if os.geteuid() == 0:
        os.chmod(os.path.join(w.tmp, "new"), 0o755)  # let the second user reach the folder
        for target in [base + ".amqp-password", base + ".amqp"]:
            r = w.run(["cat", target], status=None, as_other=True)
            expect(r.returncode != 0 and node.password not in r.stdout,
                   "another user read %s" % target)
        r = w.run(["touch", os.path.join(w.data, "planted")], status=None, as_other=True)
        expect(r.returncode != 0, "another user wrote into the data folder")
    w.qm("delete", QM)


def case_swap(w):
    """A data folder whose parent others may write is refused at create; one that was made
    before and then moved aside and replaced by another user's is refused at every use, and the
    planted manager is not written to."""
    need_root()
    shared = os.path.join(w.tmp, "shared")
    os.mkdir(shared)
    os.chmod(shared, 0o777)
    w.data = os.path.join(shared, "data")
    w.env["TAMRISK_DATA_DIR"] = w.data
    r = w.qm("create", QM, status=None)
    expect(r.returncode != 0 and shared in r.stderr and "writable by other users" in r.stderr,
           "create under a folder others may write was accepted:\n" + r.stdout + r.stderr)
    expect(not os.path.exists(w.data), "the refused create left " + w.data)

    # The owner's manager from before the parent became open to all.
    os.chmod(shared, 0o755)
    w.make_queues()
    w.run([w.peer_bin, "produce", QM, "I1.Q", "2"])
    os.chmod(shared, 0o777)

    # The second user moves it aside and puts a manager of its own, open to all, in its place.
    own = os.path.join(w.tmp, "other")
    os.mkdir(own, 0o700)
    os.chown(own, OTHER, OTHER)
    other_env = dict(w.env, TAMRISK_DATA_DIR=os.path.join(own, "data"), HOME=own)
    w.make_queues(env=other_env, as_other=True)
    w.run(["chmod", "-R", "a+rwX", os.path.join(own, "data")], as_other=True)
    w.run(["mv", w.data, w.data + ".old"], as_other=True)
    w.run(["mv", os.path.join(own, "data"), w.data], as_other=True)
    before = snapshot(w.data)

    for args in ([w.peer_bin, "produce", QM, "I1.Q", "1"],
                 [w.qm_bin, "put", QM, "I1.Q", "--body", "<message>secret</message>"],
                 [w.qm_bin, "depth", QM, "I1.Q"]):
        r = w.run(args, status=None)
        expect(r.returncode != 0, "%s used the planted manager:\n%s%s" % (
            " ".join(args), r.stdout, r.stderr))
    # The admin command says why (a connection gives only its reason code).
    r = w.qm("define", QM, "X.Q", status=None)
    expect(r.returncode != 0 and (shared in r.stderr or "user id %d" % OTHER in r.stderr),
           "the refusal does not name the folder at fault:\n" + r.stderr)
    expect(snapshot(w.data) == before, "the planted manager was written to")


def case_planted(w):
    """Files another user planted or linked are refused, and nothing goes through them."""
    need_root()
    os.umask(0o022)
    # A binding and a password that are not the owner's own, in the owner's private folder.
    w.qm("create", QM)  # makes the private data folder
    w.qm("delete", QM)
    base = os.path.join(w.data, "qm-%s" % QM)
    with open(base + ".amqp", "w") as f:
        f.write("amqp://user@127.0.0.1:1/\n")
    os.chmod(base + ".amqp", 0o600)
    os.chown(base + ".amqp", OTHER, OTHER)
    r = w.qm("define", QM, "I1.Q", status=None)
    expect(r.returncode != 0 and "belongs to user id %d" % OTHER in r.stderr,
           "another user's binding was followed:\n" + r.stdout + r.stderr)
    os.chown(base + ".amqp", 0, 0)
    secret = os.path.join(w.tmp, "not-a-password")
    with open(secret, "w") as f:
        f.write("elsewhere")
    os.chmod(secret, 0o600)
    os.symlink(secret, base + ".amqp-password")
    r = w.qm("define", QM, "I1.Q", status=None)
    expect(r.returncode != 0 and "symbolic link" in r.stderr,
           "a linked password file was followed:\n" + r.stdout + r.stderr)

    # A create --amqp in a data folder others could swap writes no password anywhere.
    shared = os.path.join(w.tmp, "shared")
    os.mkdir(shared)
    os.chmod(shared, 0o777)
    env = dict(w.env, TAMRISK_DATA_DIR=os.path.join(shared, "data"))
    r = w.qm("create", "BOUND", "--amqp", "amqp://u:hunter2secret@127.0.0.1:1/", env=env,
             status=None)
    expect(r.returncode != 0 and "writable by other users" in r.stderr,
           "create --amqp under an open folder:\n" + r.stdout + r.stderr)
    for path in under(shared):
        expect(os.path.isdir(path) or b"hunter2secret" not in open(path, "rb").read(),
               "the password was written to " + path)

    # Log and pid file in a sticky folder where the second user planted a link and a file.
    os.unlink(base + ".amqp")
    os.unlink(base + ".amqp-password")
    w.make_queues()
    sticky = os.path.join(w.tmp, "sticky")
    os.mkdir(sticky)
    os.chmod(sticky, 0o1777)
    target = os.path.join(w.tmp, "victim-file")
    with open(target, "w") as f:
        f.write("unchanged\n")
    log = os.path.join(sticky, "host.log")
    w.run(["ln", "-s", target, log], as_other=True)
    host = w.host("--log", log)
    out = host.communicate(timeout=60)[0]
    expect(host.returncode != 0 and "symbolic link" in out, "a linked --log was followed:\n" + out)
    expect(open(target).read() == "unchanged\n", "the host wrote through the link")

    pid_file = os.path.join(sticky, "host.pid")
    w.run(["sh", "-c", "echo 1 > " + pid_file], as_other=True)
    host = w.host("--pid-file", pid_file)
    out = host.communicate(timeout=60)[0]
    expect(host.returncode != 0 and "belongs to user id %d" % OTHER in out,
           "another user's pid file was accepted:\n" + out)


CASES = {"modes": case_modes, "amqp_modes": case_amqp_modes, "swap": case_swap,
         "planted": case_planted}


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("case", choices=sorted(CASES))
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    w = World(args.build, args.source)
    try:
        CASES[args.case](w)
    except Skip as e:
        print("skipped:", e)
        return SKIP
    except Failure as e:
        print("FAILED:", e)
        return 1
    finally:
        w.close()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
