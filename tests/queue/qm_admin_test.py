#!/usr/bin/env python3
"""tamrisk-qm's administration through the real binary: status while a unit of work is open,
bulk put and drain, delete-queue and alter, the list of queue managers, wrong usage, and a store
made before open handles were recorded.

Each case makes its own temporary TAMRISK_DATA_DIR; the second process holding a unit of work is
tests/queue_peer."""
import json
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
        (["alter", "NO_QM", "A.Q", "--max-depth", "3"], 1, "queue manager 'NO_QM' does not exist in"),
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
        (["status", "NO_QM"], 1, "queue manager 'NO_QM' does not exist in"),
        (["status", "BOUND_QM"], 2, "bound to a RabbitMQ broker"),
        (["alter", "BOUND_QM", "Q", "--max-depth", "2"], 2, "bound to a RabbitMQ broker"),
        (["delete-queue", "BOUND_QM", "Q"], 2, "bound to a RabbitMQ broker"),
    ]:
        r = w.qm(*args, status=status)
        expect(text in r.err, "tamrisk-qm %s: expected '%s' in: %s" % (" ".join(args), text, r.err))
    for sub in ["status", "alter", "delete-queue", "put", "get", "browse", "list"]:
        expect(" %s [OPTIONS]" % sub in w.qm(sub, "--help").out, "%s --help: its usage" % sub)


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


def run_in(w, env, *args):
    r = subprocess.run([w.qm_bin] + list(args), capture_output=True, text=True, env=env,
                       timeout=120)
    return r


def json_of(r, what):
    try:
        return json.loads(r.out)
    except ValueError as e:
        raise Failure("%s: not one JSON document (%s): %r" % (what, e, r.out))


def case_json(w):
    """--format json says what the text says, numbers as numbers, unknown values as null."""
    w.qm("create", QM)
    w.qm("create", "OTHER_QM", "--durability", "full")
    with open(os.path.join(w.data, "qm-BOUND_QM.amqp"), "w") as f:
        f.write("amqp://guest@127.0.0.1:5999/\n")
    fd = os.open(os.path.join(w.data, "qm-BROKEN_QM.db"), os.O_CREAT | os.O_WRONLY, 0o600)
    os.write(fd, b"not a database" * 512)
    os.close(fd)
    w.qm("define", QM, "IN.Q", "--backout-queue", "BO.Q", "--backout-threshold", "3")
    w.qm("define", QM, "BO.Q", "--max-depth", "7", "--max-length", "100")
    w.qm("put", QM, "IN.Q", "h\u00e9llo \"quoted\"\n")
    w.qm("put", QM, "IN.Q", stdin=b"\xff\x00bin")

    # The queue managers: every text row's facts, and null for what a bound manager's list
    # cannot tell without its broker.
    doc = json_of(w.qm("list", "--format", "json"), "list")
    expect(doc["dataFolder"] == w.data, "the data folder: %s" % doc)
    by_name = {m["name"]: m for m in doc["queueManagers"]}
    for row in [l.split() for l in w.qm("list").out.splitlines()[1:]]:
        m = by_name.pop(row[0])
        expect(m["store"] == row[1], "store of %s: %s" % (row[0], m))
        if m["problem"] is not None:
            expect(m["problem"] == " ".join(row[2:]) and m["durability"] is None and
                   m["queues"] is None and m["connections"] is None,
                   "unreadable manager %s: %s vs %s" % (row[0], m, row))
        elif row[1] == "embedded":
            expect([m["durability"], m["queues"], m["connections"]] ==
                   [row[2], int(row[3]), int(row[4])] and m["location"] is None and
                   m["problem"] is None, "embedded manager %s: %s vs %s" % (row[0], m, row))
        else:
            expect(m["location"] == row[2] and m["durability"] is None and m["queues"] is None
                   and m["connections"] is None, "bound manager: %s vs %s" % (m, row))
    expect(by_name == {}, "managers only in the JSON: %s" % by_name)
    expect(len(doc["queueManagers"]) == 4, "all four managers: %s" % doc)

    # The queues of a manager.
    doc = json_of(w.qm("list", QM, "--format", "json"), "list QMGR")
    expect(doc["queueManager"] == QM, "list names its manager: %s" % doc)
    queues = {q["name"]: q for q in doc["queues"]}
    for row in [l.split() for l in w.qm("list", QM).out.splitlines()[1:]]:
        q = queues.pop(row[0])
        expect([q["depth"], q["maxDepth"], q["maxLength"], q["backoutThreshold"]] ==
               [int(x) for x in row[1:5]] and q["backoutQueue"] == (row[5] if len(row) > 5
                                                                   else None),
               "queue %s: %s vs %s" % (row[0], q, row))
    expect(queues == {}, "queues only in the JSON: %s" % queues)

    # Status, with a unit of work holding one message and a reader's handle open.
    holder = w.spawn([w.peer_bin, "hold", QM, "IN.Q"], stdout=subprocess.PIPE, text=True)
    expect(holder.stdout.readline().strip().startswith("held "), "the peer holds a message")
    doc = json_of(w.qm("status", QM, "--format", "json"), "status")
    rows, connections = w.status()
    expect(doc["queueManager"] == QM and doc["connections"] == connections == 1,
           "status header: %s" % doc)
    for q in doc["queues"]:
        depth, held, inputs, outputs, oldest = rows.pop(q["name"])
        expect([q["depth"], q["uncommitted"], q["inputHandles"], q["outputHandles"]] ==
               [depth, held, inputs, outputs], "status of %s: %s" % (q["name"], q))
        if oldest == "-":
            expect(q["oldestPutTime"] is None and q["oldestAgeSeconds"] is None,
                   "an empty queue has no oldest message: %s" % q)
        else:
            expect(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", q["oldestPutTime"])
                   and isinstance(q["oldestAgeSeconds"], (int, float))
                   and 0 <= q["oldestAgeSeconds"] < 600, "oldest of %s: %s" % (q["name"], q))
    expect(rows == {}, "queues missing from the JSON status: %s" % rows)
    holder.kill()
    holder.wait()

    doc = json_of(w.qm("depth", QM, "IN.Q", "--format", "json"), "depth")
    expect(doc == {"queueManager": QM, "queue": "IN.Q",
                   "depth": int(w.qm("depth", QM, "IN.Q").out)} and doc["depth"] == 2,
           "depth: %s" % doc)

    # Browse: one object a line, its fields those of the text header; a body that is not UTF-8
    # (and every body with --hex) in hexadecimal.
    text = [l for l in w.qm("browse", QM, "IN.Q").out.splitlines() if l.startswith("message ")]
    lines = w.qm("browse", QM, "IN.Q", "--format", "json").out.splitlines()
    expect(len(lines) == len(text) == 2, "one line a message: %s" % lines)
    for line, header in zip(lines, text):
        m = json.loads(line)
        fields = dict(f.split("=", 1) for f in header.split(": ", 1)[1].split())
        expect([m["length"], m["priority"], m["backouts"]] ==
               [int(fields["length"]), int(fields["priority"]), int(fields["backouts"])] and
               [m["putTime"], m["msgId"], m["correlId"]] ==
               [fields["put"], fields["msgid"], fields["correlid"]] and
               header.startswith("message %d:" % m["index"]), "%s vs %s" % (m, header))
    first, second = (json.loads(l) for l in lines)
    expect(first["bodyEncoding"] == "text" and first["body"] == "h\u00e9llo \"quoted\"\n",
           "a UTF-8 body as it is: %s" % first)
    expect(second["bodyEncoding"] == "hex" and second["body"] == "ff0062696e",
           "a binary body in hexadecimal: %s" % second)
    hexed = json.loads(w.qm("browse", QM, "IN.Q", "--format", "json", "--hex").out.splitlines()[0])
    expect(hexed["bodyEncoding"] == "hex" and
           bytes.fromhex(hexed["body"]).decode() == first["body"], "--hex: %s" % hexed)
    expect(w.qm("browse", QM, "BO.Q", "--format", "json").out == "", "an empty queue: no line")

    # A failure writes no document; wrong formats are usage errors.
    for args, status in [(["depth", QM, "NO.Q", "--format", "json"], 1),
                         (["status", "NO_QM", "--format", "json"], 1),
                         (["status", "BOUND_QM", "--format", "json"], 2),
                         (["depth", QM, "IN.Q", "--format", "xml"], 64),
                         (["put", QM, "IN.Q", "x", "--format", "json"], 64)]:
        r = w.qm(*args, status=status)
        expect(r.out == "" and r.err, "%s: no output, a reason: %r %r" % (args, r.out, r.err))
    # Output that cannot be written is a failure, not a silent success.
    with open("/dev/full", "w") as full:
        r = subprocess.run([w.qm_bin, "status", QM, "--format", "json"], stdout=full,
                           stderr=subprocess.PIPE, text=True, env=w.env, timeout=60)
    expect(r.returncode == 1 and "cannot write" in r.stderr, "status into a full disk: %d %s" % (
        r.returncode, r.stderr))


def case_did_you_mean(w):
    """A mistyped subcommand is a usage error that names the nearest one, if one is near."""
    for args, near in [(["lsit"], "list"), (["stauts", "QM"], "status"), (["delet", "QM"], "delete"),
                       (["deifne", "QM", "Q"], "define"), (["brwose"], "browse"),
                       (["delete-queu"], "delete-queue"), (["hepl"], "help"),
                       (["--timeout", "5", "dpeth"], "depth"), (["help", "purg"], "purge"),
                       (["--timeout=5", "purg"], "purge"), (["bogus"], None), (["x"], None),
                       (["help", "nothing"], None)]:
        r = w.qm(*args, status=64)
        word = args[-1] if args[0] == "help" else [a for a in args if not a[0].isdigit() and
                                                   not a.startswith("-")][0]
        expect("unknown subcommand '%s'" % word in r.err, "%s: %s" % (args, r.err))
        if near:
            expect("did you mean '%s'?" % near in r.err, "%s: %s" % (args, r.err))
        else:
            expect("did you mean" not in r.err, "%s: no guess: %s" % (args, r.err))
    # After an option of a subcommand's, the parser's own words: not a subcommand named 'json'.
    r = w.qm("--format", "json", "list", status=64)
    expect("unknown subcommand" not in r.err and "--format" in r.err, r.err)


def case_data_folder(w):
    """Every command names the data folder it looked in: a missing one is an error; an empty
    one lists no manager and has none of the names asked for."""
    missing = os.path.join(w.tmp, "none")
    env = dict(w.env, TAMRISK_DATA_DIR=missing)
    where = "%s (TAMRISK_DATA_DIR)" % missing
    commands = [["status", "NO_QM"], ["depth", "NO_QM", "Q"], ["put", "NO_QM", "Q", "x"],
                ["get", "NO_QM", "Q"], ["browse", "NO_QM", "Q"], ["purge", "NO_QM", "Q"],
                ["define", "NO_QM", "Q"], ["alter", "NO_QM", "Q", "--max-depth", "2"],
                ["delete-queue", "NO_QM", "Q"], ["delete", "NO_QM"], ["check", "NO_QM"],
                ["list", "NO_QM"]]
    for args in [["list"], ["list", "--format", "json"]] + commands:
        r = run_in(w, env, *args)
        expect(r.returncode == 1 and r.stdout == "" and
               "the data folder %s does not exist" % where in r.stderr,
               "%s in a missing folder: %d %r %r" % (args, r.returncode, r.stdout, r.stderr))
    expect(not os.path.exists(missing), "nothing made the missing folder")

    os.mkdir(w.data, 0o700)
    r = w.qm("list")
    expect(r.out.split() == ["QMGR", "STORE", "DURABILITY", "QUEUES", "CONNECTIONS"],
           "an empty folder: the header alone: %r" % r.out)
    expect(json.loads(w.qm("list", "--format", "json").out)["queueManagers"] == [],
           "an empty folder: no manager in JSON")
    where = "queue manager 'NO_QM' does not exist in %s (TAMRISK_DATA_DIR)" % w.data
    for args in commands:
        r = w.qm(*args, status=1)
        expect(where in r.err, "%s: %r" % (args, r.err))

    # Without TAMRISK_DATA_DIR the message says where the folder came from.
    xdg = dict(w.env, XDG_STATE_HOME=w.tmp)
    del xdg["TAMRISK_DATA_DIR"]
    r = run_in(w, xdg, "status", "NO_QM")
    expect(r.returncode == 1 and "%s/tamrisk (TAMRISK_DATA_DIR unset; from XDG_STATE_HOME) does "
           "not exist" % w.tmp in r.stderr, r.stderr)
    # create makes the folder it needs.
    w.env["TAMRISK_DATA_DIR"] = missing
    w.qm("create", QM)
    expect(w.qm("list").out.splitlines()[1].split()[0] == QM, "the manager made in a new folder")


def case_help_version(w):
    """help, help SUBCOMMAND and -V answer as --help and --version do, for each program."""
    build = os.path.dirname(os.path.dirname(w.qm_bin))
    qm = w.qm_bin
    broker = os.path.join(build, "host", "tamrisk-broker")
    putget = os.path.join(build, "client", "putget")

    def run(args, status=0):
        r = subprocess.run(args, capture_output=True, text=True, env=w.env, timeout=60)
        expect(r.returncode == status, "%s: exit %d (expected %d): %s%s" % (
            args[1:], r.returncode, status, r.stdout, r.stderr))
        return r.stdout

    # (one command, another that must print the same)
    for first, second in [([qm, "help"], [qm, "--help"]),
                          ([qm, "help", "list"], [qm, "list", "--help"]),
                          ([qm, "help", "define"], [qm, "define", "--help"]),
                          ([qm, "-V"], [qm, "--version"]),
                          ([broker, "help"], [broker, "--help"]),
                          ([broker, "help", "run"], [broker, "run", "--help"]),
                          ([broker, "-V"], [broker, "--version"]),
                          ([putget, "-V"], [putget, "--version"])]:
        a, b = run(first), run(second)
        expect(a == b and a, "%s printed otherwise than %s:\n%s\n---\n%s" % (
            first[1:], second[1:], a, b))
    for program, name in [(qm, "tamrisk-qm"), (broker, "tamrisk-broker"), (putget, "putget")]:
        version = run([program, "-V"])
        expect(re.fullmatch(r"%s \S+\n" % name, version), "%s -V: %r" % (name, version))
    top = run([qm, "help"])
    expect("RabbitMQ" in top and "embedded message store." not in top and "5000" in top.split(
        "Subcommands:")[1] and "--format json" in top, "tamrisk-qm's help: " + top)
    expect("Usage: tamrisk-qm list [OPTIONS] [QMGR]" in run([qm, "help", "list"]),
           "help list names the program")
    run([broker, "help", "nope"], status=64)
    run([qm, "help", "list", "extra"], status=64)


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
