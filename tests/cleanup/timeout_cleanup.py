#!/usr/bin/env python3
"""A test that starts servers and is killed by ctest's timeout leaves no process behind.

The check writes a ctest file of one test, the victim: this script again, which starts a flow host
(in its process group) and a stand-in for a broker node (a process in a session of its own, as the
node script starts them, registered with the guard's cleanup), writes their ids down and waits
for ever. ctest kills it on its timeout; then every process it started must be gone. Should the
victim not be ready when the timeout strikes (a slow machine), the check runs again with twice the
timeout.

    timeout_cleanup.py --build BUILD_DIR --source SOURCE_DIR [--keep]
"""
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "flow"))
from e2e import main  # noqa: E402
import support  # noqa: E402  (on the path e2e made)
from support import Failure, expect  # noqa: E402

REPORT = "TAMRISK_TIMEOUT_REPORT"


def victim(w):
    w.make_queues()
    host = w.start(w.flow("uuid-flow.json", "uuid"))
    # Started the way the node script starts a node: in a session of its own, its parent gone,
    # out of reach of whoever kills the test's process tree.
    node = int(w.run(["sh", "-c", "setsid sleep 86400 < /dev/null > /dev/null 2>&1 & echo $!"])
               .stdout)
    w.guard.on_death(["kill", "-KILL", str(node)])
    report = os.environ[REPORT]
    with open(report + ".tmp", "w") as f:
        json.dump({"host": host.proc.pid, "node": node}, f)
    os.rename(report + ".tmp", report)
    while True:
        time.sleep(3600)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"  # a zombie has ended


def check(w):
    script = os.path.abspath(__file__)
    for timeout in (20, 40, 80, 160, 320):
        tests = tempfile.mkdtemp(prefix="ctest-", dir=w.tmp)
        report = os.path.join(tests, "started.json")
        with open(os.path.join(tests, "CTestTestfile.cmake"), "w") as f:
            f.write('add_test(victim "%s" "%s" --build "%s" --source "%s")\n'
                    % (sys.executable, script, w.build, w.source))
            f.write('set_tests_properties(victim PROPERTIES TIMEOUT %d ENVIRONMENT "%s=%s")\n'
                    % (timeout, REPORT, report))
        r = w.run(["ctest", "--test-dir", tests, "--output-on-failure"], check=False,
                  timeout=timeout + 600)
        expect(r.returncode != 0 and "Timeout" in r.stdout,
               "the victim was not stopped by its timeout:\n" + r.stdout + r.stderr)
        if not os.path.exists(report):
            print("the victim was not ready within %d s: again with more time" % timeout)
            continue
        with open(report) as f:
            started = json.load(f)
        deadline = time.time() + support.deadline(0)
        while any(alive(pid) for pid in started.values()):
            expect(time.time() < deadline, "left running after the timeout: %s"
                   % {name: pid for name, pid in started.items() if alive(pid)})
            time.sleep(0.1)
        print("after ctest's timeout (%d s) none of %s is left" % (timeout, started))
        return
    raise Failure("the victim never got ready")


if __name__ == "__main__":
    sys.exit(main({"victim": victim} if REPORT in os.environ else {"timeout_cleanup": check}))
