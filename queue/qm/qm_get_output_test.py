#!/usr/bin/env python3
"""tamrisk-qm get --all when its output fails part way: a message leaves the queue only once it
was written out, and the command says how many it removed.

    qm_get_output_test.py TAMRISK_QM

Each case makes its own private data directory, a queue of numbered messages, and an output that
stops taking them; then every message must be either printed (and gone from the queue) or still
on the queue, never both, never neither, and the count the command reports must be the count
gone."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

QM = "OUT_QM"
QUEUE = "OUT.Q"
COUNT = 300
BODIES = ["message %03d" % i for i in range(1, COUNT + 1)]


class Failure(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failure(what)


class World:
    def __init__(self, qm_bin):
        self.qm_bin = qm_bin
        self.tmp = tempfile.mkdtemp(prefix="tamrisk-qm-get-")
        data = os.path.join(self.tmp, "data")
        os.mkdir(data, 0o700)
        self.env = dict(os.environ, TAMRISK_DATA_DIR=data)

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def qm(self, *args, status=0, stdin=None, stdout=subprocess.PIPE):
        r = subprocess.run([self.qm_bin] + list(args), env=self.env, input=stdin, stdout=stdout,
                           stderr=subprocess.PIPE, timeout=120)
        err = r.stderr.decode(errors="replace")
        if status is not None and r.returncode != status:
            raise Failure("tamrisk-qm %s ended with %d (expected %d): %s" %
                          (" ".join(args), r.returncode, status, err))
        r.out = r.stdout.decode(errors="replace") if r.stdout is not None else ""
        r.err = err
        return r

    def fill(self):
        self.qm("create", QM)
        self.qm("define", QM, QUEUE)
        self.qm("put", QM, QUEUE, "--lines", "-", stdin=("\n".join(BODIES) + "\n").encode())

    def remaining(self):
        r = self.qm("get", QM, QUEUE, "--all", status=None)
        expect(r.returncode in (0, 2), "draining what is left failed: " + r.err)
        return r.out.splitlines()


def removed_count(err):
    """The count the failed command says it removed."""
    found = re.search(r"(\d+) message\(s\) removed", err)
    expect(found is not None, "the failure says how many messages it removed: " + err)
    return int(found.group(1))


def expect_nothing_lost(printed, reported, left, err):
    """Each message printed or left, once, in order; the reported count is what left the queue."""
    gone = COUNT - len(left)
    expect(reported == gone, "reported %d removed, %d gone from the queue: %s" % (reported, gone,
                                                                                 err))
    expect(BODIES[:gone] + left == BODIES,
           "the queue keeps exactly the messages after those removed (left: %s...)" % left[:3])
    expect(printed == BODIES[:len(printed)], "printed in order: %s" % printed[:3])
    expect(len(printed) <= gone, "%d printed but %d removed" % (len(printed), gone))


def case_reader_stops(w, lines):
    """`get --all | head -N`: the reader takes N lines and goes."""
    w.fill()
    get = subprocess.Popen([w.qm_bin, "get", QM, QUEUE, "--all"], env=w.env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    head = subprocess.Popen(["head", "-%d" % lines], stdin=get.stdout, stdout=subprocess.PIPE)
    get.stdout.close()
    printed = head.communicate(timeout=120)[0].decode().splitlines()
    err = get.stderr.read().decode(errors="replace")
    get.stderr.close()
    expect(get.wait(120) == 1, "get --all fails once its reader is gone: " + err)
    expect(printed == BODIES[:lines], "head printed the first %d: %s" % (lines, printed[:3]))
    reported = removed_count(err)
    expect_nothing_lost(printed, reported, w.remaining(), err)
    # Into a pipe, a message counts as written once its reader took it: at most the ones it read.
    expect(reported == lines, "removed %d for a reader that took %d" % (reported, lines))


def case_full_device(w):
    """An output that takes nothing (a full disk): nothing leaves the queue."""
    w.fill()
    with open("/dev/full", "wb") as full:
        r = w.qm("get", QM, QUEUE, "--all", status=1, stdout=full)
    expect("No space left" in r.err, "the write's failure is named: " + r.err)
    expect_nothing_lost([], removed_count(r.err), w.remaining(), r.err)


CASES = {
    "head_1": lambda w: case_reader_stops(w, 1),
    "head_150": lambda w: case_reader_stops(w, 150),
    "full_device": case_full_device,
}


def main():
    qm_bin = sys.argv[1]
    failures = 0
    for name, case in CASES.items():
        w = World(qm_bin)
        try:
            case(w)
            print("ok   %s" % name)
        except (Failure, subprocess.TimeoutExpired) as e:
            failures += 1
            print("FAIL %s: %s" % (name, e))
        finally:
            w.close()
    print("%d passed, %d failed" % (len(CASES) - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
