"""What the Python end-to-end tests share: failures, a temporary world of their own (data folder,
environment, the programs of the build), and the guarantee that whatever a test starts is stopped
however the test ends: by a failure, by SIGTERM, or by SIGKILL when ctest's timeout strikes.

A test script imports it with its folder's parent on the path:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
    import support
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time


# The shortest deadline a test waits for anything: they guard against hangs, never measure, and a
# busy machine with two cores can take minutes for what takes a second when it is idle.
DEADLINE_FLOOR = 300


def deadline(seconds):
    """A deadline in seconds for waiting on a condition: at least DEADLINE_FLOOR."""
    return max(seconds, DEADLINE_FLOOR)


class Failure(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failure(what)


# Every program a test starts inherits this variable with the test's own value, however far it
# goes from the test (a new session, a parent that exited): the processes carrying it are the
# test's to stop.
MARK = "TAMRISK_TEST_RUN"


def processes():
    """Every process's id -> its parent's id, as /proc shows them now."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue  # ended meanwhile
        # The command name is in parentheses and may hold anything: the fields follow the last
        # ')', the state first, then the parent.
        found[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
    return found


def marked(token):
    """The ids of the live processes, but this one, whose environment carries MARK=token."""
    needle = ("%s=%s" % (MARK, token)).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if needle in f.read().split(b"\0"):  # (a zombie's reads empty)
                    found.append(int(entry))
        except OSError:
            continue  # ended meanwhile, or another user's
    return found


def kill_marked(token):
    """SIGKILL to every process carrying the mark, until none is left (one may start another
    while the others are killed)."""
    for _ in range(200):
        pids = marked(token)
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGCONT)  # a stopped process dies only once it runs
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)


class Guard:
    """Stops what the test started when the test goes, whichever way it goes.

    Every program the test starts carries the test's mark in its environment (MARK), so it can be
    found again wherever it went. A watchdog outside the test's process tree (ctest kills that
    tree on a timeout, and nothing that left it) waits on a pipe whose only writer is the test:
    when the pipe ends without the test having said "done", the test died, and the watchdog
    kills every marked process and runs the cleanup commands the test registered (a server's own
    stop command, say). SIGTERM becomes an exit of the test, so that its own `finally` blocks run
    first."""

    def __init__(self):
        self.token = "%d-%s" % (os.getpid(), os.urandom(8).hex())
        signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
        read_end, write_end = os.pipe()
        child = os.fork()
        if child == 0:
            try:
                os.close(write_end)
                os.setsid()
                if os.fork() == 0:
                    self._watch(read_end)
            finally:
                os._exit(0)
        os.close(read_end)
        os.waitpid(child, 0)
        self.pipe = os.fdopen(write_end, "w", buffering=1)
        # Set once the watchdog runs, which must not carry the mark.
        os.environ[MARK] = self.token

    def on_death(self, argv, env=None):
        """Runs `argv` (in `env`, by default the test's) should the test die before disarm()."""
        self.pipe.write(json.dumps({"argv": list(argv), "env": dict(env or os.environ)}) + "\n")

    def kill_others(self):
        """Kills every process the test started, and they started, that is still running."""
        kill_marked(self.token)

    def disarm(self):
        """The test has stopped what it started: the watchdog leaves without doing anything."""
        if self.pipe is not None:
            self.pipe.write("done\n")
            self.pipe.close()
            self.pipe = None

    def _watch(self, read_end):
        # The watchdog holds nothing of the test's open: ctest waits for its output pipes to
        # close, and must not wait for this process.
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        os.closerange(3, read_end)
        os.closerange(read_end + 1, 65536)
        text = b""
        while True:
            chunk = os.read(read_end, 65536)
            if not chunk:
                break
            text += chunk
        lines = text.decode(errors="replace").splitlines()
        if "done" in lines:
            return
        kill_marked(self.token)
        for line in reversed(lines):
            try:
                cleanup = json.loads(line)
                subprocess.run(cleanup["argv"], env=cleanup["env"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
            except (ValueError, KeyError, OSError, subprocess.SubprocessError):
                continue


class World:
    """A test's own temporary folder, data folder and environment, the build's programs, and the
    processes it started (killed when it closes)."""

    def __init__(self, build, source=None, prefix="tamrisk-test-"):
        self.guard = Guard()
        self.build, self.source = build, source
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        self.data = os.path.join(self.tmp, "data")
        self.env = dict(os.environ, TAMRISK_DATA_DIR=self.data)
        self.env.pop("TAMRISK_TEST_FAULT", None)
        self.qm_bin = os.path.join(build, "queue", "tamrisk-qm")
        self.host_bin = os.path.join(build, "host", "tamrisk-broker")
        self.putget_bin = os.path.join(build, "client", "putget")
        self.peer_bin = os.path.join(build, "tests", "queue_peer")
        self.feed_bin = os.path.join(build, "tests", "flow_feed")
        self.procs = []

    def run(self, args, timeout=600, check=True, env=None, **kw):
        """Runs to completion with its output captured; a non-zero exit is a failure when
        `check`. The timeout only keeps a hung program from outliving the test."""
        kw.setdefault("text", True)
        result = subprocess.run(args, capture_output=True, timeout=deadline(timeout),
                                env=env or self.env,
                                **kw)
        if check and result.returncode != 0:
            raise Failure("%s ended with %d:\n%s%s" % (" ".join(args), result.returncode,
                                                       result.stdout, result.stderr))
        return result

    def spawn(self, args, **kw):
        """Starts a program in the background; it is killed when the world closes."""
        kw.setdefault("env", self.env)
        p = subprocess.Popen(args, **kw)
        self.procs.append(p)
        return p

    def close(self, keep=False):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGCONT)  # a stopped process dies only once it runs
                p.kill()
                p.wait()
        self.guard.kill_others()
        if keep:
            print("test files kept in", self.tmp)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)
        self.guard.disarm()


def arguments(doc, cases, source=True):
    """The command line of a script of cases: CASE --build DIR [--source DIR] [--keep]."""
    parser = argparse.ArgumentParser(description=doc,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    if len(cases) > 1:
        parser.add_argument("case", choices=sorted(cases))
    parser.add_argument("--build", required=True)
    if source:
        parser.add_argument("--source", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the test folder")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if source:
        args.source = os.path.abspath(args.source)
    if len(cases) == 1:
        args.case = next(iter(cases))
    return args
