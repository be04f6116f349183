#!/usr/bin/env python3
"""`tamrisk-qm depth` and `list` never report a depth that no leader gave.

Three private nodes form a cluster; I1.Q holds 300 messages; the node leading I1.Q is frozen
with SIGSTOP for 30 s (the queue leaderless until the others elect one, and a node that hangs
rather than dies). Meanwhile every `depth` and `list` call either answers the true depth (300)
with exit status 0, or fails with a non-zero status and says it cannot tell: never 0 with exit 0,
which is what a node answers for a quorum queue whose leader it cannot reach. Once the node goes
on, depth is 300 again. The count of each answer is printed.

    depth_frozen_leader.py --build BUILD_DIR --source SOURCE_DIR [--keep]
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "flow"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cluster_kill import Cluster  # noqa: E402
from e2e import expect, main  # noqa: E402

COUNT = 300
FROZEN_SECONDS = 30


def judge(result, true_answer, counts, what):
    """A true answer with status 0, or a failure that says why; anything else fails the test."""
    if result.returncode == 0:
        expect(true_answer(result.stdout), "%s answered %r with status 0 (true depth %d)"
               % (what, result.stdout, COUNT))
        counts["true"] += 1
    else:
        expect("cannot tell the depth" in result.stderr or "cannot reach" in result.stderr,
               "%s failed without saying it cannot tell the depth: %r" % (what, result.stderr))
        counts["unknown"] += 1


def list_line_true(out):
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[0] == "I1.Q":
            return fields[1] == str(COUNT)
    return False


def run(w):
    cluster = Cluster(w, 3)
    frozen = None
    try:
        vhost = "depth"
        cluster.script_run("add-vhost", vhost)
        w.env["TAMRISK_AMQP_PASSWORD"] = cluster.password
        w.qm("create", "NT_QM", "--amqp", *[cluster.url(n, vhost) for n in (1, 2, 3)])
        w.qm("define", "NT_QM", "I1.Q", "--max-depth", "100000")
        w.qm("put", "NT_QM", "I1.Q", "message", "--count", str(COUNT))
        expect(w.qm("depth", "NT_QM", "I1.Q").stdout.strip() == str(COUNT), "depth before")

        leader = cluster.leader(vhost, "I1.Q", ask=1)
        frozen = leader
        cluster.script_run("freeze", str(frozen))
        froze_at = time.time()
        depth_counts = {"true": 0, "unknown": 0}
        list_counts = {"true": 0, "unknown": 0}
        while time.time() - froze_at < FROZEN_SECONDS:
            judge(w.run([w.qm_bin, "depth", "NT_QM", "I1.Q"], timeout=120, check=False),
                  lambda out: out.strip() == str(COUNT), depth_counts, "depth")
            judge(w.run([w.qm_bin, "list", "NT_QM"], timeout=120, check=False),
                  list_line_true, list_counts, "list")
        cluster.script_run("thaw", str(frozen))
        frozen_for = time.time() - froze_at
        frozen = None

        deadline = time.time() + 120
        while True:
            r = w.run([w.qm_bin, "depth", "NT_QM", "I1.Q"], timeout=120, check=False)
            if r.returncode == 0:
                expect(r.stdout.strip() == str(COUNT), "depth after: %r" % r.stdout)
                break
            expect(time.time() < deadline, "depth still unknown 120 s after the thaw: "
                   + r.stderr)
            time.sleep(1)
        print("depth with the leader of I1.Q (node %d) frozen for %.0f s: depth %d true, %d"
              " cannot tell; list %d true, %d cannot tell; never a wrong count"
              % (leader, frozen_for, depth_counts["true"], depth_counts["unknown"],
                 list_counts["true"], list_counts["unknown"]))
    finally:
        if frozen is not None:
            cluster.script_run("thaw", str(frozen))
        cluster.stop()


if __name__ == "__main__":
    sys.exit(main({"depth_frozen_leader": run}))
