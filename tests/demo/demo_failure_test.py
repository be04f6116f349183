#!/usr/bin/env python3
"""scripts/demo.sh explains its own failure: with a UUID node setting that is no address, the flow
backs every request out and putget gets no reply; the demo must then show the flow host's logged
cause (TT_FAILED_TO_GET_MACHINE_HARDWARE_ADDRESS), not just putget's exit status.

The demo's wait for the reply is ended by the test, not by the clock: the test waits (as long as
the machine needs) until the flow host has logged the cause, then sends the `timeout` command that
guards putget its SIGALRM, which is how that command's own time running out looks to it."""
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import support  # noqa: E402
from support import Failure, expect  # noqa: E402

CAUSE = "TT_FAILED_TO_GET_MACHINE_HARDWARE_ADDRESS"
# Never reached: the test ends the wait as soon as the cause is logged.
DEMO_TIMEOUT = "3600"


def children(pid):
    """The ids of the processes whose parent is `pid`."""
    return [p for p, parent in support.processes().items() if parent == pid]


def command_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return ""


def run(w):
    data = os.path.join(w.tmp, "demo")
    env = dict(w.env, TAMRISK_BUILD_DIR=w.build, TAMRISK_DEMO_SKIP_BUILD="1",
               TAMRISK_DEMO_DATA_DIR=data, TAMRISK_DEMO_TIMEOUT=DEMO_TIMEOUT,
               TAMRISK_UUID_NODE="no-such-address")
    out_path, err_path = os.path.join(w.tmp, "demo.out"), os.path.join(w.tmp, "demo.err")
    demo = w.spawn(["bash", os.path.join(w.source, "scripts", "demo.sh")], env=env,
                   stdout=open(out_path, "w"), stderr=open(err_path, "w"))
    log = os.path.join(data, "uuid-flow.log")
    deadline = time.time() + support.deadline(0)
    while not (os.path.exists(log) and CAUSE in open(log, errors="replace").read()):
        expect(demo.poll() is None, "the demo ended (%s) before the flow host logged the cause"
               % demo.returncode)
        expect(time.time() < deadline, "the flow host logged no %s" % CAUSE)
        time.sleep(0.1)
    guards = [p for p in children(demo.pid) if os.path.basename(command_of(p)) == "timeout"]
    expect(len(guards) == 1, "not one timeout command under the demo: %s" % guards)
    os.kill(guards[0], signal.SIGALRM)  # its time is up
    status = demo.wait(support.deadline(0))
    stderr = open(err_path, errors="replace").read()
    stdout = open(out_path, errors="replace").read()
    problems = []
    if status != 1:
        problems.append("exit status %d, expected 1" % status)
    for text in ["demo: no reply on OUT1.Q within %s s" % DEMO_TIMEOUT, "the flow host logged",
                 CAUSE]:
        if text not in stderr:
            problems.append("'%s' missing from standard error" % text)
    if problems:
        raise Failure("; ".join(problems) + "\n--- stdout\n" + stdout + "--- stderr\n" + stderr)


def main():
    cases = {"demo_explains_failure": run}
    args = support.arguments(__doc__, cases)
    w = support.World(args.build, args.source, prefix="tamrisk-demo-failure-")
    ok = False
    try:
        run(w)
        ok = True
    except Failure as f:
        print("FAILED:", f)
    finally:
        w.close(keep=args.keep or not ok)
    if ok:
        print("ok")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
