#!/usr/bin/env python3
"""tamrisk-qm's administration through the real binary: status while a unit of work is open,
bulk put and drain, delete-queue and alter, the list of queue managers, wrong usage, and a store
made before open handles were recorded.

Each case makes its own temporary TAMRISK_DATA_DIR; the second process holding a unit of work is
tests/queue_peer."""
import os
import re
import signal
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import support  # noqa: E402
from support import Failure, expect  # noqa: E402

QM = "ADMIN_QM"


class World(support.World):
    def qm(self, *args, status=0, stdin=None):
        r = self.run([self.qm_bin] + list(args), check=False, input=stdin, text=False)
        r.out = r.stdout.decode(errors="replace")
        r.err = r.stderr.decode(errors="replace")
        if status is not None and r.returncode != status:
            raise Failure("tamrisk-qm %s ended with %d (expected %d):\n%s%s" % (
                " ".join(args), r.returncode, status, r.out, r.err))
        return r

    def status(self):
        """Queue name -> (depth, uncommitted, input, output, oldest), and the connection count."""
        out = self.qm("status", QM).out
        lines = out.splitlines()
        m = re.match(r"Queue manager '%s': (\d+) connection" % QM, lines[0])
        expect(m, "status header: " + out)
        expect(lines[1].split() == ["QUEUE", "DEPTH", "UNCOMMITTED", "INPUT", "OUTPUT", "OLDEST"],
               "status columns: " + out)
        rows = {}
        for line in lines[2:]:
            f = line.split()
            rows[f[0]] = (int(f[1]), int(f[2]), int(f[3]), int(f[4]), f[5])
        return rows, int(m.group(1))


def seconds_of(age):
    """'12.3s', '4m05s', ... back to seconds (the first two forms are enough here)."""
    m = re.fullmatch(r"(\d+)m(\d+)s", age)
    return int(m.group(1)) * 60 + int(m.group(2)) if m else float(age.rstrip("s"))


def case_status(w):
    w.qm("create", QM)
    w.qm("define", QM, "IN.Q")
    w.qm("define", QM, "OUT.Q")
    w.qm("put", QM, "IN.Q", "first")
    w.qm("put", QM, "IN.Q", "second", "--count", "2")
    time.sleep(1.2)  # so that the oldest message has an age to show
    holder = w.spawn([w.peer_bin, "hold", QM, "IN.Q"], stdout=subprocess.PIPE, text=True)
    expect(holder.stdout.readline().strip() == "held first", "the peer holds the first message")
    # A put --lines reading a pipe keeps OUT.Q open for output until its input ends.
    writer = w.spawn([w.qm_bin, "put", QM, "OUT.Q", "--lines", "-"], stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE, text=True)
    deadline = time.time() + support.deadline(30)
    while True:
        rows, connections = w.status()
        if rows["OUT.Q"][3] == 1 or time.time() > deadline:
            break
        time.sleep(0.05)
    expect(connections == 2, "two live connections, not %d" % connections)
    depth, held, inputs, outputs, oldest = rows["IN.Q"]
    expect((depth, held, inputs, outputs) == (3, 1, 1, 0),
           "IN.Q while a unit holds one of its 3 messages: %s" % (rows["IN.Q"],))
    expect(1.0 <= seconds_of(oldest) < 3600, "IN.Q's oldest message is over a second old: " + oldest)
    expect(rows["OUT.Q"] == (0, 0, 0, 1, "-"), "OUT.Q open for output, empty: %s" % (rows["OUT.Q"],))
    writer.stdin.write("one\ntwo\n")
    writer.stdin.close()
    expect(writer.wait(support.deadline(30)) == 0, "put --lines from a pipe")
    expect(writer.stdout.read().startswith("2 message(s) put to 'OUT.Q'"), "put --lines summary")

    # The holder dies: its unit is backed out and its handle forgotten.
    holder.kill()
    holder.wait()
    rows, connections = w.status()
    expect(connections == 0, "no live connection after the holder died")
    expect(rows["IN.Q"][:4] == (3, 0, 0, 0), "IN.Q after the holder died: %s" % (rows["IN.Q"],))
    expect(rows["OUT.Q"][:4] == (2, 0, 0, 0), "OUT.Q after the writer ended: %s" % (rows["OUT.Q"],))
    expect("backouts=1" in w.qm("browse", QM, "IN.Q").out.splitlines()[0],
           "the held message came back with its backout counted")


def case_bulk(w):
    w.qm("create", QM)
    w.qm("define", QM, "BULK.Q", "--max-depth", "20000")
    lines = ["line %05d <x>" % i for i in range(10000)]
    lines[17] = ""  # an empty line is an empty message
    path = os.path.join(w.tmp, "lines.txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    r = w.qm("put", QM, "BULK.Q", "--lines", path)
    expect(re.match(r"10000 message\(s\) put to 'BULK.Q' in [\d.]+ s \(\d+/s\)", r.out),
           "put --lines summary: " + r.out)
    expect(r.err == "", "no progress line when standard error is not a terminal: " + r.err)
    expect(w.qm("depth", QM, "BULK.Q").out.strip() == "10000", "10,000 messages put")
    r = w.qm("get", QM, "BULK.Q", "--all")
    expect(r.out.split("\n") == lines + [""], "get --all gives every line back, in order")
    expect(w.qm("get", QM, "BULK.Q", "--all", status=2).out == "", "nothing left: exit 2")

    # A failure part way says which line and keeps what was put before it.
    w.qm("define", QM, "SMALL.Q", "--max-depth", "5")
    r = w.qm("put", QM, "SMALL.Q", "--lines", "-", stdin=b"a\nb\nc\nd\ne\nf\ng\n", status=1)
    expect("line 6" in r.err and "5 message(s) put before it" in r.err and "full" in r.err,
           "the failing line is named: " + r.err)
    expect(w.qm("depth", QM, "SMALL.Q").out.strip() == "5", "the five before it stay")
    w.qm("put", QM, "BULK.Q", "--lines", os.path.join(w.tmp, "missing.txt"), status=1)

    # --count repeats; browse shows ISO times and, with --hex, a dump.
    r = w.qm("put", QM, "BULK.Q", "\x01hi there", "--count", "3")
    expect(r.out.startswith("3 message(s) put"), "put --count summary: " + r.out)
    r = w.qm("browse", QM, "BULK.Q", "--hex")
    headers = [l for l in r.out.splitlines() if l.startswith("message ")]
    expect(len(headers) == 3, "three messages browsed")
    expect(re.search(r" put=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d\dZ ", headers[0]),
           "ISO 8601 UTC put time: " + headers[0])
    expect("00000000  01 68 69 20 74 68 65 72 65" in r.out and "|.hi there|" in r.out,
           "hex dump: " + r.out)

    # A reader that goes away loses nothing it did not take.
    p = subprocess.Popen([w.qm_bin, "get", QM, "BULK.Q", "--all"], env=w.env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdout.close()
    expect(p.wait(support.deadline(30)) == 1, "get --all into a closed pipe fails")
    expect(w.qm("depth", QM, "BULK.Q").out.strip() == "3", "and its messages stay on the queue")


def case_delete_alter(w):
    w.qm("create", QM)
    w.qm("define", QM, "A.Q", "--backout-queue", "BO.Q", "--backout-threshold", "2")
    w.qm("define", QM, "BO.Q")
    w.qm("define", QM, "FULL.Q")
    w.qm("put", QM, "FULL.Q", "x", "--count", "2")
    # (arguments, exit status, text in standard error)
    for args, status, text in [
        (["delete-queue", QM, "NO.Q"], 1, "does not exist"),
        (["delete-queue", QM, "TAMRISK.DEAD.LETTER.Q"], 1, "dead-letter queue"),
        (["delete-queue", QM, "BO.Q"], 1, "backout queue of A.Q"),
        (["delete-queue", QM, "FULL.Q"], 1, "holds 2 message(s)"),
        (["alter", QM, "A.Q"], 64, "nothing to change"),
        (["alter", QM, "NO.Q", "--max-depth", "3"], 1, "does not exist"),
        (["alter", QM, "A.Q", "--max-depth", "0"], 64, "max-depth"),
        (["alter", QM, "A.Q", "--backout-queue", "A.Q"], 1, "its own backout queue"),
        (["alter", QM, "A.Q", "--backout-queue", "bad name"], 1, "invalid backout queue"),
        (["alter", "NO_QM", "A.Q", "--max-depth", "3"], 1, "does not exist"),
    ]:
        r = w.qm(*args, status=status)
        expect(text in r.err, "tamrisk-qm %s: expected '%s' in: %s" % (" ".join(args), text, r.err))

    w.qm("alter", QM, "A.Q", "--max-depth", "1", "--max-length", "3", "--backout-queue", "",
         "--backout-threshold", "0")
    listed = [l.split() for l in w.qm("list", QM).out.splitlines() if l.startswith("A.Q ")]
    expect(listed == [["A.Q", "0", "1", "3", "0"]], "altered settings listed: %s" % listed)
    w.qm("put", QM, "A.Q", "abc")
    w.qm("put", QM, "A.Q", "abc", status=1)  # max depth 1
    w.qm("get", QM, "A.Q")
    w.qm("put", QM, "A.Q", "abcd", status=1)  # max length 3
    w.qm("delete-queue", QM, "BO.Q")  # no longer named by A.Q

    # An open handle blocks deletion; --force takes the messages with the queue.
    reader = w.spawn([w.peer_bin, "drain", QM, "FULL.Q", "3600000"], stdout=subprocess.DEVNULL,
                     stderr=subprocess.PIPE, text=True)
    expect(reader.stderr.readline().strip() == "ready", "the reader opened FULL.Q")
    r = w.qm("delete-queue", QM, "FULL.Q", "--force", status=1)
    expect("is open (1 handle(s))" in r.err, "refused while open: " + r.err)
    reader.kill()
    reader.wait()
    w.qm("put", QM, "FULL.Q", "y")
    r = w.qm("delete-queue", QM, "FULL.Q", "--force")
    expect("deleted with 1 message(s)" in r.out, "forced deletion: " + r.out)
    w.qm("depth", QM, "FULL.Q", status=1)
    w.qm("define", QM, "FULL.Q")  # the name is free again, and the queue empty
    expect(w.qm("depth", QM, "FULL.Q").out.strip() == "0", "a queue defined again is empty")
    w.qm("check", QM)


def case_usage(w):
    w.qm("create", QM)
    w.qm("create", "OTHER_QM", "--durability", "full")
    # A manager bound to a broker is known by its binding file alone; no broker is needed to
    # list it or to be told what it cannot do.
    with open(os.path.join(w.data, "qm-BOUND_QM.amqp"), "w") as f:
        f.write("amqp://guest@127.0.0.1:5999/\n")
    rows = [l.split() for l in w.qm("list").out.splitlines()]
    expect(rows[0][:2] == ["QMGR", "STORE"], "header of the list of managers: %s" % rows)
    expect([r[:2] for r in rows[1:]] == [["ADMIN_QM", "embedded"], ["BOUND_QM", "rabbitmq"],
                                         ["OTHER_QM", "embedded"]],
           "every manager, by name: %s" % rows)
    expect(rows[3][2] == "full" and rows[1][2] == "normal", "durabilities: %s" % rows)
    expect(rows[2][2:] == ["amqp://guest@127.0.0.1:5999/%2F"], "the broker's address: %s" % rows)
    for args, status, text in [
        (["bogus"], 64, "unknown subcommand 'bogus'"),
        (["status"], 64, "QMGR"),
        (["put", QM], 64, "QUEUE"),
        (["put", QM, "Q", "--lines", "-", "--count", "2"], 64, "excludes"),
        (["get", QM, "Q", "--all", "extra"], 64, "extra"),
        (["status", "NO_QM"], 1, "does not exist"),
        (["status", "BOUND_QM"], 2, "bound to a RabbitMQ broker"),
        (["alter", "BOUND_QM", "Q", "--max-depth", "2"], 2, "bound to a RabbitMQ broker"),
        (["delete-queue", "BOUND_QM", "Q"], 2, "bound to a RabbitMQ broker"),
    ]:
        r = w.qm(*args, status=status)
        expect(text in r.err, "tamrisk-qm %s: expected '%s' in: %s" % (" ".join(args), text, r.err))
    for sub in ["status", "alter", "delete-queue", "put", "get", "browse", "list"]:
        expect(" %s [OPTIONS]" % sub in w.qm(sub, "--help").out, "%s --help: its usage" % sub)
    empty = dict(w.env, TAMRISK_DATA_DIR=os.path.join(w.tmp, "none"))
    r = w.run([w.qm_bin, "list"], check=False, env=empty)
    expect(r.returncode == 0 and len(r.stdout.splitlines()) == 1,
           "no data directory yet: an empty list: %s%s" % (r.stdout, r.stderr))


def case_old_store(w):
    """A store made before open handles were recorded gets the table at its next connection."""
    w.qm("create", QM)
    w.qm("define", QM, "IN.Q")
    w.qm("put", QM, "IN.Q", "kept")
    db = sqlite3.connect(os.path.join(w.data, "qm-%s.db" % QM))
    db.execute("DROP TABLE handles")
    db.commit()
    db.close()
    rows, _ = w.status()
    expect(rows["IN.Q"][:4] == (1, 0, 0, 0), "status of an old store: %s" % (rows["IN.Q"],))
    holder = w.spawn([w.peer_bin, "hold", QM, "IN.Q"], stdout=subprocess.PIPE, text=True)
    expect(holder.stdout.readline().strip() == "held kept", "the peer holds the message")
    rows, _ = w.status()
    expect(rows["IN.Q"][:4] == (1, 1, 1, 0), "its handle is seen: %s" % (rows["IN.Q"],))
    holder.send_signal(signal.SIGKILL)
    holder.wait()
    expect(w.qm("get", QM, "IN.Q").out == "kept", "the message survives")
    w.qm("check", QM)


CASES = {name[5:]: f for name, f in globals().items() if name.startswith("case_")}


def main():
    args = support.arguments(__doc__, CASES, source=False)
    w = World(args.build, prefix="tamrisk-qm-admin-")
    ok = False
    try:
        CASES[args.case](w)
        ok = True
    except Failure as e:
        print("FAILED:", e)
    finally:
        w.close(keep=args.keep or not ok)
    if ok:
        print("ok")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
