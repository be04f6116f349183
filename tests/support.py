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


def processes():
    """Every process's id -> (parent id, process group id), as /proc shows them now."""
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
        # ')', state first, then the parent and the process group.
        fields = stat[stat.rindex(")") + 2:].split()
        found[int(entry)] = (int(fields[1]), int(fields[2]))
    return found


def _in_terminal_foreground():
    try:
        return os.tcgetpgrp(sys.stdin.fileno()) == os.getpgrp()
    except (OSError, ValueError, AttributeError):
        return False


class Guard:
    """Stops what the test started when the test goes, whichever way it goes.

    The test leads a process group of its own, so every program it starts (and their children)
    can be found again. A watchdog outside that group, and outside the test's process tree (ctest
    kills the tree on a timeout), waits on a pipe whose only writer is the test: when the pipe
    ends without the test having said "done", the test died, and the watchdog kills the test's
    process group and runs the cleanup commands the test registered (for servers that leave the
    group, such as broker nodes started with setsid). SIGTERM becomes an exit of the test, so that
    its own `finally` blocks run first."""

    def __init__(self):
        if not _in_terminal_foreground():  # there Ctrl-C reaches the whole group anyway
            try:
                os.setpgid(0, 0)
            except PermissionError:
                pass  # a session leader already leads its own group
        self.group = os.getpgid(0) if os.getpgid(0) == os.getpid() else None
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

    def on_death(self, argv, env=None):
        """Runs `argv` (in `env`, by default the test's) should the test die before disarm()."""
        self.pipe.write(json.dumps({"argv": list(argv), "env": dict(env or os.environ)}) + "\n")

    def kill_others(self):
        """Kills every process of the test's group but the test itself: what its programs
        started and left behind."""
        if self.group is None:
            return
        for pid, (_, group) in processes().items():
            if group == self.group and pid != os.getpid():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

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
        if self.group is not None:
            try:
                os.killpg(self.group, signal.SIGKILL)
            except ProcessLookupError:
                pass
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
