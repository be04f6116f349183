#!/usr/bin/env python3
"""A flow host on a three-node RabbitMQ cluster loses the node that leads its input queue.

Three private nodes form a cluster; a queue manager is bound to all three; a flow host with 4
instances stamps 20,000 messages from the quorum queue I1.Q while the node leading I1.Q is killed
with SIGKILL and later started again. Every message must end on OUT1.Q, FAIL.Q or BACKOUT.Q, none
lost; a message that comes out more than once (a repeat: at least once delivery) must carry its
input's MsgId so that a consumer can tell; the flow host must carry on by itself. The repeat
count is printed so that it can be quoted.

    cluster_kill.py --build BUILD_DIR --source SOURCE_DIR [--keep]
"""
import json
import os
import subprocess
import sys
import time
from collections import Counter

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "flow"))
from e2e import Failure, check_v1_uuid, expect, main, seq_of, uuid_in  # noqa: E402
import support  # noqa: E402  (on the path e2e made)

COUNT = 20000
INSTANCES = 4
OUTPUTS = ["OUT1.Q", "FAIL.Q", "BACKOUT.Q"]


class Cluster:
    """The node script's nodes in a folder of the test's own."""

    def __init__(self, world, nodes):
        self.world = world
        self.dir = os.path.join(world.tmp, "nodes")
        self.script = os.path.join(world.source, "scripts", "amqp-node.sh")
        # The nodes leave the test's process group (setsid): stopped by the script should the
        # test be killed, its timeout included.
        world.guard.on_death(["bash", self.script, "stop", self.dir])
        self.script_run("start", str(nodes), timeout=600)
        self.env = {}
        with open(os.path.join(self.dir, "env")) as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                self.env[key] = value
        with open(os.path.join(self.dir, "password")) as f:
            self.password = f.read().strip()

    def script_run(self, *args, timeout=300):
        return self.world.run(["bash", self.script, args[0], self.dir] + list(args[1:]),
                              timeout=timeout)

    def url(self, node, vhost):
        return "amqp://%s@127.0.0.1:%s/%s" % (self.env["AMQP_USER"],
                                              self.env["AMQP_PORT_%d" % node], vhost)

    def leader(self, vhost, queue, ask):
        """The number of the node leading a quorum queue, asked of a running node."""
        out = self.script_run("ctl", str(ask), "list_queues", "-p", vhost, "name", "leader",
                              "--no-table-headers").stdout
        for line in out.splitlines():
            fields = line.split()
            if len(fields) == 2 and fields[0] == queue:
                return int(fields[1].split("@")[0].removeprefix("tamrisk"))
        raise Failure("no leader of %s in:\n%s" % (queue, out))

    def stop(self):
        subprocess.run(["bash", self.script, "stop", self.dir], capture_output=True, timeout=600)


def drain(w, queue):
    # Through a consumer: a queue's messages one basic.get each would take minutes.
    out = w.feed("get", "NT_QM", queue, "--wait", "2000")
    return [json.loads(line) for line in out.splitlines()]


def outputs_so_far(w, deadline=None):
    """The outputs' total. While a queue has no leader (its node just killed) the depth is not
    known (MQRC_RESOURCE_PROBLEM, 2102): asked again until `deadline` (by default 120 s on)."""
    deadline = deadline or time.time() + 120
    while True:
        try:
            return sum(w.depths(*OUTPUTS).values())
        except Failure as e:
            if "reason=2102" not in str(e) or time.time() > deadline:
                raise
            time.sleep(0.5)


def await_outputs(w, host, count, timeout):
    timeout = support.deadline(timeout)
    deadline = time.time() + timeout
    while outputs_so_far(w, deadline) < count:
        expect(host.proc.poll() is None, "the flow host ended (%s)" % host.proc.returncode)
        expect(time.time() < deadline, "the outputs hold %d of %d messages after %d s"
               % (outputs_so_far(w, deadline), count, timeout))
        time.sleep(0.2)


def run(w):
    began = time.time()
    cluster = Cluster(w, 3)
    try:
        run_on(w, cluster, began)
    finally:
        cluster.stop()


def run_on(w, cluster, began):
    vhost = "cluster"
    cluster.script_run("add-vhost", vhost)
    # The password reaches the programs in the environment, never on a command line.
    w.env["TAMRISK_AMQP_PASSWORD"] = cluster.password
    w.qm("create", "NT_QM", "--amqp", *[cluster.url(n, vhost) for n in (1, 2, 3)])
    for q in OUTPUTS:
        w.qm("define", "NT_QM", q, "--max-depth", "100000")
    w.qm("define", "NT_QM", "I1.Q", "--max-depth", "100000", "--backout-queue", "BACKOUT.Q",
         "--backout-threshold", "3")
    w.put("I1.Q", COUNT, "--persistent", "--batch", "500")
    ready = time.time()

    host = w.start(w.flow("uuid-flow.json", "uuid"), instances=INSTANCES)
    started = time.time()
    await_outputs(w, host, COUNT // 10, timeout=60)
    tenth = time.time()
    victim = cluster.leader(vhost, "I1.Q", ask=1)
    survivor = 1 if victim != 1 else 2
    at_kill = outputs_so_far(w)
    cluster.script_run("kill", str(victim))
    killed = time.time()

    # With a majority left, the queue elects a new leader and the host carries on meanwhile.
    await_outputs(w, host, at_kill + COUNT // 20, timeout=60)
    new_leader = cluster.leader(vhost, "I1.Q", ask=survivor)
    expect(new_leader != victim, "I1.Q is still led by the killed node %d" % victim)
    during_outage = outputs_so_far(w) - at_kill
    outage_progress = time.time()
    cluster.script_run("restart", str(victim), timeout=300)
    restarted = time.time()
    at_restart = outputs_so_far(w)

    await_outputs(w, host, COUNT, timeout=120)
    all_out = time.time()
    deadline = time.time() + support.deadline(60)
    while w.depths("I1.Q")["I1.Q"] > 0:
        expect(time.time() < deadline, "I1.Q not drained")
        time.sleep(0.2)
    expect(host.proc.poll() is None, "the flow host ended (%s)" % host.proc.returncode)
    expect(host.stop() == 0, "the flow host did not exit 0 on SIGTERM:\n" + host.output())
    done = time.time()

    # Messages the host had in hand when it stopped went back to I1.Q: none may be left there.
    left = drain(w, "I1.Q")
    expect(not left, "%d messages left on I1.Q after the host stopped" % len(left))
    seen = {}
    for queue in OUTPUTS:
        for m in drain(w, queue):
            seen.setdefault(seq_of(m), []).append((queue, m))
    missing = [s for s in range(1, COUNT + 1) if s not in seen]
    strays = [s for s in seen if not 1 <= s <= COUNT]
    expect(not missing, "%d messages lost, e.g. %s" % (len(missing), missing[:5]))
    expect(not strays, "outputs that are no input's: %s" % strays[:5])

    # A repeat keeps its input's MsgId (seq_of reads it) and, on OUT1.Q, its input's body with a
    # fresh UUID of its own: the flow ran the same input again.
    repeats = 0
    rerun = 0
    for seq, copies in seen.items():
        repeats += len(copies) - 1
        for queue, m in copies:
            if queue == "OUT1.Q":
                expect("<seq>%d</seq>" % seq in m["body"],
                       "output with the MsgId of message %d has the body %r" % (seq, m["body"]))
                check_v1_uuid(uuid_in(m["body"]))
        stamps = [uuid_in(m["body"]) for q, m in copies if q == "OUT1.Q"]
        if len(stamps) > 1 and len(set(stamps)) == len(stamps):
            rerun += 1
    places = Counter(q for copies in seen.values() for q, _ in copies)

    log = host.log_text()
    lost_connection = "Queue manager busy or unavailable" in log
    if lost_connection:
        expect("Queue manager available again" in log,
               "the host's log says it lost the queue manager but not that it came back:\n"
               + log[-3000:])
    print("cluster kill: %d messages through %d instances; node %d (leader of I1.Q) killed with"
          " %d done, %d more done while it was down, new leader node %d, back after %.1f s with"
          " %d done" % (COUNT, INSTANCES, victim, at_kill, during_outage, new_leader,
                        restarted - killed, at_restart))
    print("cluster kill: outputs %s; %d repeats (%d inputs twice or more, %d of them stamped"
          " anew each time), none lost; the host %s its connection and carried on"
          % (dict(places), repeats, sum(len(c) > 1 for c in seen.values()), rerun,
             "lost" if lost_connection else "kept"))
    print("cluster kill: %.1f s in all (nodes and puts %.1f s, flow %.1f s: first tenth %.1f s,"
          " to the kill %.1f s, to progress without the node %.1f s, restart %.1f s, the rest"
          " %.1f s, stop %.1f s)"
          % (done - began, ready - began, done - ready, tenth - started, killed - tenth,
             outage_progress - killed, restarted - outage_progress, all_out - restarted,
             done - all_out))


if __name__ == "__main__":
    sys.exit(main({"cluster_kill": run}))
