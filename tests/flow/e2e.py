#!/usr/bin/env python3
"""End-to-end tests of the flow host with real processes: tamrisk-broker, tamrisk-qm, putget and
flow_feed against a queue manager in a temporary TAMRISK_DATA_DIR of the test's own.

    e2e.py CASE --build BUILD_DIR --source SOURCE_DIR
"""
import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
import uuid
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import support  # noqa: E402
from support import Failure, expect  # noqa: E402,F401

# 100-ns intervals between the UUID epoch (15 October 1582) and the Unix epoch.
UUID_EPOCH_OFFSET = 0x01B21DD213814000
REQUEST = "<message><uuid></uuid></message>"


class Host:
    """One tamrisk-broker process; stdout and the log go to files in the test folder."""

    def __init__(self, world, flow, instances, name, extra=()):
        self.out = os.path.join(world.tmp, name + ".out")
        self.log = os.path.join(world.tmp, name + ".log")
        self.proc = subprocess.Popen(
            [world.host, "run", flow, "--instances", str(instances), "--log", self.log] +
            list(extra),
            stdout=open(self.out, "a"), stderr=subprocess.STDOUT, env=world.env)

    def output(self):
        with open(self.out) as f:
            return f.read()

    def log_text(self):
        return open(self.log).read() if os.path.exists(self.log) else ""

    def wait_ready(self, timeout=300):
        timeout = support.deadline(timeout)
        deadline = time.time() + timeout
        while time.time() < deadline:
            if " running on " in self.output():
                return
            if self.proc.poll() is not None:
                raise Failure("host ended with %s before it was ready:\n%s"
                              % (self.proc.returncode, self.output()))
            time.sleep(0.05)
        raise Failure("host not ready within %s s:\n%s" % (timeout, self.output()))

    def stop(self, sig=signal.SIGTERM, timeout=300):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(support.deadline(timeout))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise Failure("host did not stop within %s s after signal %s"
                          % (support.deadline(timeout), sig))


class World(support.World):
    def __init__(self, build, source):
        super().__init__(build, source, prefix="tamrisk-flow-")
        self.env["TAMRISK_PLUGIN_PATH"] = (os.path.join(build, "node") + ":" +
                                           os.path.join(build, "tests"))
        self.host = self.host_bin
        self.hosts = []

    def close(self, keep):
        self.procs += [h.proc for h in self.hosts]
        super().close(keep)

    def qm(self, *args):
        return self.run([self.qm_bin] + list(args))

    def make_queues(self, threshold=2, max_depth=50000):
        self.qm("create", "NT_QM")
        for q in ["OUT1.Q", "FAIL.Q", "BACKOUT.Q", "OUT2.Q"]:
            self.qm("define", "NT_QM", q, "--max-depth", str(max_depth))
        for q in ["I1.Q", "I2.Q"]:
            self.qm("define", "NT_QM", q, "--max-depth", str(max_depth),
                    "--backout-queue", "BACKOUT.Q", "--backout-threshold", str(threshold))

    def flow(self, example, name, change=None):
        """A copy of an example flow in the test folder, changed by `change`."""
        with open(os.path.join(self.source, "examples", example)) as f:
            flow = json.load(f)
        if change:
            change(flow)
        path = os.path.join(self.tmp, name + ".json")
        with open(path, "w") as f:
            json.dump(flow, f, indent=1)
        return path

    def start(self, flow, instances=1, name="host"):
        host = Host(self, flow, instances, name)
        self.hosts.append(host)
        host.wait_ready()
        return host

    def feed(self, *args, timeout=600):
        return self.run([self.feed_bin] + list(args), timeout=timeout).stdout

    def put(self, queue, count, *options):
        self.feed("put", "NT_QM", queue, str(count), *options)

    def drain(self, queue):
        return [json.loads(line) for line in self.feed("get", "NT_QM", queue).splitlines()]

    def depths(self, *queues):
        out = self.feed("depth", "NT_QM", *queues)
        return {q: int(d) for q, d in (line.split() for line in out.splitlines())}

    def await_depth(self, queue, count, timeout=300):
        timeout = support.deadline(timeout)
        self.feed("await", "NT_QM", queue, str(count), "--timeout", str(timeout),
                  timeout=timeout + 60)

    def putget(self, put_queue="I1.Q", get_queue="OUT1.Q"):
        result = self.run(["timeout", "300", self.putget_bin, "NT_QM", put_queue, get_queue])
        reply = re.search(r"Modified message is:\n'(.*)'\n", result.stderr, re.S)
        correl = re.search(r"Modified CorrelId value is: 0x([0-9a-f]{48})\n", result.stderr)
        expect(reply and correl, "putget printed no reply:\n" + result.stdout + result.stderr)
        return reply.group(1), correl.group(1)


def check_v1_uuid(text, since=None):
    """A version-1 UUID; with `since`, one made between that moment and now (a second of slack
    each way for the clocks' granularity), however slowly the machine ran meanwhile."""
    u = uuid.UUID(text)
    expect(u.version == 1 and u.variant == uuid.RFC_4122, "%s is not an RFC 4122 version-1 UUID"
           % text)
    if since is not None:
        stamp = (u.time - UUID_EPOCH_OFFSET) / 1e7
        until = time.time()
        expect(since - 1 <= stamp <= until + 1,
               "UUID %s carries the time %s, not between %s and %s"
               % (text, time.ctime(stamp), time.ctime(since), time.ctime(until)))
    return u


def uuid_in(body):
    match = re.search(r"<uuid>([^<]*)</uuid>", body)
    expect(match, "no uuid element in %r" % body)
    return match.group(1)


def same_xml(a, b):
    """Equal as XML documents (the writer may render an empty element either way)."""
    return ET.canonicalize(a) == ET.canonicalize(b)


def seq_of(message):
    # flow_feed gives message n the MsgId "seq" + n in eight digits.
    return int(bytes.fromhex(message["msgId"])[3:11].decode())


# ---- cases -------------------------------------------------------------------------------------

def case_demo(w):
    """The README's demonstration, run as the user runs it (on this build)."""
    env = dict(w.env, TAMRISK_BUILD_DIR=w.build, TAMRISK_DEMO_SKIP_BUILD="1",
               TAMRISK_DEMO_DATA_DIR=os.path.join(w.tmp, "demo"))
    now = time.time()
    out = w.run(["bash", os.path.join(w.source, "scripts", "demo.sh")], env=env).stdout
    replies = re.findall(r"Modified message is:\n'(.*)'\n", out)
    correls = re.findall(r"Modified CorrelId value is: 0x([0-9a-f]{48})\n", out)
    expect(len(replies) == 2 and len(correls) == 2, "demo did not show two replies:\n" + out)
    # The UUID flow: the text form with separators in the reply's uuid element.
    stamped = uuid_in(replies[0])
    expect(len(stamped) == 36, "UUID %r is not in its 36-character form" % stamped)
    check_v1_uuid(stamped, now)
    # The CorrelId flow: the body as sent, the UUID's bytes in the CorrelId, then 8 zero bytes.
    expect(replies[1] == REQUEST, "CorrelId flow changed the body: %r" % replies[1])
    expect(correls[1].endswith("0" * 16), "CorrelId %s does not end in 8 zero bytes" % correls[1])
    check_v1_uuid(correls[1][:32], now)
    expect(out.count("stopped on SIGTERM") == 2, "a host did not stop on SIGTERM:\n" + out)


def case_putget_uuid(w):
    """A putget reply whose UUID is version 1 with a time within seconds of now."""
    w.make_queues()
    host = w.start(w.flow("uuid-flow.json", "uuid"))
    now = time.time()
    reply, correl = w.putget()
    expect(reply.startswith("<message><uuid>") and reply.endswith("</uuid></message>"),
           "unexpected reply %r" % reply)
    check_v1_uuid(uuid_in(reply), now)
    expect(correl == "0" * 48, "the UUID flow changed the CorrelId: " + correl)
    # A second request gets a later, different UUID.
    second, _ = w.putget()
    expect(check_v1_uuid(uuid_in(second)).time > check_v1_uuid(uuid_in(reply)).time,
           "the second UUID is not later than the first")
    expect(host.stop() == 0, "host did not exit 0:\n" + host.output())


def case_volume(w):
    """10,000 persistent messages through 4 instances: each once on OUT1.Q, no UUID twice."""
    count = 10000
    w.make_queues()
    w.put("I1.Q", count, "--persistent", "--batch", "500")
    host = w.start(w.flow("uuid-flow.json", "uuid"), instances=4)
    w.await_depth("OUT1.Q", count, timeout=90)
    expect(host.stop() == 0, "host did not exit 0:\n" + host.output())
    messages = w.drain("OUT1.Q")
    seqs = sorted(seq_of(m) for m in messages)
    expect(seqs == list(range(1, count + 1)), "OUT1.Q does not hold each message exactly once")
    uuids = [uuid_in(m["body"]) for m in messages]
    expect(len(set(uuids)) == count, "%d duplicate UUIDs" % (count - len(set(uuids))))
    for u in uuids[:: count // 100]:
        check_v1_uuid(u)
    expect(all(m["persistence"] == 1 for m in messages), "a reply lost its persistence")
    expect(w.depths("I1.Q", "FAIL.Q", "BACKOUT.Q") == {"I1.Q": 0, "FAIL.Q": 0, "BACKOUT.Q": 0},
           "messages left elsewhere")


def case_failures(w):
    """Messages the flow cannot handle end on FAIL.Q or BACKOUT.Q, with their log entries."""
    w.make_queues(threshold=2)

    # A body the XML parser refuses, with nothing on the input node's failure terminal: backed
    # out twice, then moved to BACKOUT.Q unchanged.
    host = w.start(w.flow("uuid-flow.json", "malformed"), name="malformed")
    w.put("I1.Q", 1, "--body", "<message><uuid></uuid>")
    w.await_depth("BACKOUT.Q", 1, timeout=30)
    expect(host.stop() == 0, "host did not exit 0")
    log = host.log_text()
    expect(log.count("TAMRISK_HOST:5 ") == 2, "no parser log entry for each attempt:\n" + log)
    expect("TAMRISK_HOST:4 " in log and "moved to BACKOUT.Q" in log, "no move entry:\n" + log)
    moved = w.drain("BACKOUT.Q")
    expect([m["body"] for m in moved] == ["<message><uuid></uuid>"], "BACKOUT.Q holds %r" % moved)

    # The same body with the input node's failure terminal wired goes straight to FAIL.Q.
    def wire_input_failure(flow):
        flow["connections"].append({"from": "IN.failure", "to": "FAIL.in"})
    host = w.start(w.flow("uuid-flow.json", "malformed-wired", wire_input_failure),
                   name="malformed-wired")
    w.put("I1.Q", 1, "--body", "<message>")
    w.await_depth("FAIL.Q", 1, timeout=30)
    expect(host.stop() == 0, "host did not exit 0")
    expect([m["body"] for m in w.drain("FAIL.Q")] == ["<message>"], "FAIL.Q content")
    expect("sent to the failure terminal" in host.log_text(), "no parser log entry")

    # A path whose element cannot be created (the runtime made to refuse new elements): the node
    # logs message 11 and the unchanged message leaves through its failure terminal to FAIL.Q.
    def unlocatable(flow):
        flow["plugins"].append("libflow_test_faults.so")
        flow["nodes"][1]["attributes"]["CopyValueTo"] = "Root.XML.message.stamp"
    w.env["TAMRISK_TEST_FAULT"] = "cniCreateElementAsLastChild"
    try:
        host = w.start(w.flow("uuid-flow.json", "unlocatable", unlocatable), name="unlocatable")
    finally:
        del w.env["TAMRISK_TEST_FAULT"]
    w.put("I1.Q", 1, "--body", REQUEST)
    w.await_depth("FAIL.Q", 1, timeout=30)
    expect(host.stop() == 0, "host did not exit 0")
    log = host.log_text()
    expect(re.search(r"TRKV2_tamrisk:11 Failed to locate specified syntax element "
                     r"'Root\.XML\.message\.stamp' in message", log), "no entry 11:\n" + log)
    failed = w.drain("FAIL.Q")
    expect(len(failed) == 1 and same_xml(failed[0]["body"], REQUEST), "FAIL.Q holds %r" % failed)

    # A path the node accepts but whose result the XML body cannot hold (an element with an
    # empty name at its top): the output node's exception backs it out to BACKOUT.Q.
    def empty_name(flow):
        flow["nodes"][1]["attributes"]["CopyValueTo"] = "Root..x"
    host = w.start(w.flow("uuid-flow.json", "empty-name", empty_name), name="empty-name")
    w.put("I1.Q", 1, "--body", REQUEST)
    w.await_depth("BACKOUT.Q", 1, timeout=30)
    expect(host.stop() == 0, "host did not exit 0")
    expect(host.log_text().count("TAMRISK_HOST:3 ") == 2, "no backout entries")
    backed = w.drain("BACKOUT.Q")
    expect(len(backed) == 1 and backed[0]["body"] == REQUEST, "BACKOUT.Q holds %r" % backed)

    # A UUID stored as text in the CorrelId of an XML message reaches the queue as its bytes.
    def correlid_text(flow):
        flow["nodes"][1]["attributes"]["CopyValueTo"] = "Root.MQMD.CorrelId"
    host = w.start(w.flow("uuid-flow.json", "correlid-text", correlid_text), name="correlid-text")
    now = time.time()
    reply, correl = w.putget()
    expect(host.stop() == 0, "host did not exit 0")
    expect(same_xml(reply, REQUEST), "body changed: %r" % reply)
    expect(correl.endswith("0" * 16), "CorrelId %s does not end in 8 zero bytes" % correl)
    check_v1_uuid(correl[:32], now)
    expect(w.depths("I1.Q", "OUT1.Q", "FAIL.Q", "BACKOUT.Q") ==
           {"I1.Q": 0, "OUT1.Q": 0, "FAIL.Q": 0, "BACKOUT.Q": 0}, "messages left over")


def case_deploy_errors(w):
    """A flow that cannot be deployed does not start: exit 2 and the reason with its key, from
    run and from check alike, and no message is taken."""
    w.make_queues()
    w.put("I1.Q", 3)

    def refused(flow, key, *texts, env=None):
        for command in ("run", "check"):
            result = w.run([w.host, command, flow], check=False, timeout=30, env=env)
            expect(result.returncode == 2, "%s: exit %d for %s:\n%s"
                   % (command, result.returncode, key, result.stderr))
            for text in (key,) + texts:
                expect(text in result.stderr, "%s: %r not in:\n%s" % (command, text, result.stderr))
        expect(w.depths("I1.Q")["I1.Q"] == 3, "a refused flow took messages")

    def set_path(value):
        return lambda flow: flow["nodes"][1]["attributes"].update(CopyValueTo=value)
    refused(w.flow("uuid-flow.json", "env-path", set_path("Environment.uuid")),
            "nodes[1].attributes.CopyValueTo",
            "The syntax element name specified in the CopyValueTo property of node "
            "UuidCreateNode(UUID1) is invalid. Valid names must begin with 'Root.' or "
            "'Root.XML.'")
    refused(w.flow("uuid-flow.json", "no-class",
                   lambda f: f["nodes"][1].update({"class": "UuidMakeNode"})),
            "nodes[1].class", "UuidMakeNode")
    refused(w.flow("uuid-flow.json", "no-queue",
                   lambda f: f["nodes"][2]["attributes"].update(queueName="NOPE.Q")),
            "nodes[2].attributes.queueName", "NOPE.Q", "no such queue")
    refused(w.flow("uuid-flow.json", "no-qmgr", lambda f: f.update(queueManager="NO_QM")),
            "queueManager", "NO_QM")
    refused(w.flow("uuid-flow.json", "no-plugin", lambda f: f.update(plugins=["libnone.so"])),
            "plugins[0]", "libnone.so")
    refused(w.flow("uuid-flow.json", "bad-connection",
                   lambda f: f["connections"][1].update({"from": "UUID1.outt"})),
            "connections[1]", "UUID1.outt")
    refused(w.flow("uuid-flow.json", "bad-file", lambda f: f.pop("flow")), "flow: missing")
    refused(os.path.join(w.tmp, "absent.json"), "absent.json: cannot be read")

    # Loops in the connections (they would recurse until the stack ran out on the first message).
    refused(w.flow("uuid-flow.json", "self-loop",
                   lambda f: f["connections"].append({"from": "UUID1.out", "to": "UUID1.in"})),
            "connections[3]", "loop (UUID1.out -> UUID1.in)")
    def two_node_loop(flow):
        flow["nodes"].append({"label": "UUID2", "class": "UuidCreateNode",
                              "attributes": {"CopyValueTo": "Root.XML.message.uuid"}})
        flow["connections"] += [{"from": "UUID1.failure", "to": "UUID2.in"},
                                {"from": "UUID2.out", "to": "UUID1.in"}]
    refused(w.flow("uuid-flow.json", "loop", two_node_loop), "connections[3]",
            "loop (UUID1.failure -> UUID2.in, UUID2.out -> UUID1.in)")
    # An attribute the class does not have: named, with the ones it has.
    refused(w.flow("uuid-flow.json", "unknown-attribute",
                   lambda f: f["nodes"][1]["attributes"].update(CopyValueInto="Root.XML.x")),
            "nodes[1].attributes.CopyValueInto", "unknown attribute 'CopyValueInto'",
            "UuidCreateNode has attributes", "CopyValueTo", "IncludeSeparators")
    # Misspelt, so the attribute it meant holds no value: still listed, and guessed.
    refused(w.flow("uuid-flow.json", "misspelt-attribute",
                   lambda f: f["nodes"][1].update(attributes={"CopyValueT0": "Root.XML.x"})),
            "nodes[1].attributes.CopyValueT0", "(did you mean 'CopyValueTo'?)",
            "UuidCreateNode has attributes IncludeSeparators, CopyValueTo")
    # Not JSON at all: the position in our words.
    broken = os.path.join(w.tmp, "broken.json")
    with open(broken, "w") as f:
        f.write('{\n  "flow": "F",\n  "nodes": [}\n')
    refused(broken, "broken.json: not JSON: syntax error at line 3, column 13 (at '}')")

    checked = w.run([w.host, "check", w.flow("uuid-flow.json", "good")])
    expect("UuidFlow can be deployed" in checked.stdout, checked.stdout)
    expect(w.depths("I1.Q")["I1.Q"] == 3, "check took messages")

    # Wrong usage exits 64 and says what was wrong; help exits 0.
    for args, text in [(["run"], "FLOW is required"), (["frobnicate", "x"], "'frobnicate'"),
                       ([], "subcommand"), (["run", "f.json", "--instances", "0"], "instances"),
                       (["run", "f.json", "--log-format", "xml"], "log-format")]:
        usage = w.run([w.host] + args, check=False)
        expect(usage.returncode == 64 and text in usage.stderr,
               "%s: exit %d\n%s" % (args, usage.returncode, usage.stderr))
    helped = w.run([w.host, "run", "--help"])
    expect("TAMRISK_PLUGIN_PATH" in helped.stdout and "QueueInputNode" in helped.stdout,
           helped.stdout)


def case_log_json(w):
    """--log-format json: every line is one JSON object with its fields; the status line and the
    pid file are there while the flow runs."""
    w.make_queues(threshold=1)
    pid_file = os.path.join(w.tmp, "host.pid")
    log = os.path.join(w.tmp, "json.log")
    out = open(os.path.join(w.tmp, "json.out"), "w")
    proc = subprocess.Popen([w.host, "run", w.flow("uuid-flow.json", "uuid"), "--log", log,
                             "--log-format", "json", "--status-interval", "0.2",
                             "--pid-file", pid_file], stdout=out, stderr=subprocess.STDOUT,
                            env=w.env)
    try:
        deadline = time.time() + support.deadline(30)
        while not os.path.exists(pid_file):
            expect(time.time() < deadline and proc.poll() is None, "no pid file")
            time.sleep(0.05)
        expect(open(pid_file).read() == "%d\n" % proc.pid, "pid file holds the wrong id")
        w.put("I1.Q", 5)
        w.put("I1.Q", 1, "--body", "<message>\u00e9\u0001\"")  # refused by the parser
        w.await_depth("OUT1.Q", 5, timeout=30)
        w.await_depth("BACKOUT.Q", 1, timeout=30)

        def final_status():
            with open(log, encoding="utf-8") as f:
                for line in reversed(f.read().splitlines()):
                    try:
                        e = json.loads(line)
                    except ValueError:
                        continue  # being written
                    if (e.get("catalogue"), e.get("number")) == ("TAMRISK_HOST", 11):
                        return "5 committed" in e["text"] and "1 moved" in e["text"]
            return False
        deadline = time.time() + support.deadline(0)
        while not final_status():  # a status line after the last message
            expect(time.time() < deadline, "no status line counts the last message")
            time.sleep(0.05)
    finally:
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(support.deadline(30))
    expect(status == 0, "host exit %d" % status)
    expect(not os.path.exists(pid_file), "pid file left after the stop")
    entries = []
    with open(log, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            try:
                entries.append(json.loads(line))
            except ValueError as e:
                raise Failure("log line %d is not JSON (%s): %r" % (number, e, line))
    for e in entries:
        expect(set(e) == {"time", "level", "catalogue", "number", "text", "inserts", "function",
                          "file", "line"}, "fields of %r" % e)
        expect(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", e["time"]), e["time"])
        expect(e["level"] in ("INFO", "WARNING", "ERROR"), e["level"])
    numbers = [(e["catalogue"], e["number"]) for e in entries]
    for wanted in [1, 2, 4, 5, 11]:
        expect(("TAMRISK_HOST", wanted) in numbers, "no entry %d in %s" % (wanted, numbers))
    last_status = [e for e in entries if numbers[entries.index(e)] == ("TAMRISK_HOST", 11)][-1]
    expect("5 committed" in last_status["text"] and "1 moved to the backout queue" in
           last_status["text"] and "7 in" in last_status["text"], last_status["text"])


def case_sigterm(w):
    """SIGTERM mid-run: the messages in flight finish, the host exits 0, and every message is
    either committed to OUT1.Q or still on I1.Q."""
    count = 3000
    w.make_queues()
    w.put("I1.Q", count, "--batch", "500")
    host = w.start(w.flow("uuid-flow.json", "uuid"), instances=2)
    w.await_depth("OUT1.Q", 200, timeout=30)
    status = host.stop(signal.SIGTERM, timeout=15)
    out = host.output()
    expect(status == 0, "exit %d after SIGTERM:\n%s" % (status, out))
    done = re.search(r"stopped on SIGTERM after (\d+) message", out)
    expect(done, "no stop line:\n" + out)
    depths = w.depths("I1.Q", "OUT1.Q")
    expect(depths["OUT1.Q"] == int(done.group(1)),
           "host says %s committed, OUT1.Q holds %d" % (done.group(1), depths["OUT1.Q"]))
    expect(depths["I1.Q"] + depths["OUT1.Q"] == count, "messages lost or doubled: %s" % depths)
    expect("TAMRISK_HOST:2 Flow UuidFlow stopped" in host.log_text(), "no stop log entry")


def batched(count, interval=None):
    """A change to a flow: units of work of up to `count` messages on its input node."""
    def change(flow):
        flow["nodes"][0]["attributes"]["commitCount"] = count
        if interval is not None:
            flow["nodes"][0]["attributes"]["commitInterval"] = interval
    return change


def crash_and_recover(w, count, flow, kill_at):
    """Puts `count` persistent messages, kills the host with SIGKILL once OUT1.Q reaches each
    depth of `kill_at`, restarting it each time, lets the last host drain I1.Q and checks that
    every message is in exactly one place."""
    w.make_queues(max_depth=max(count, 50000))
    w.put("I1.Q", count, "--persistent", "--batch", "500")
    for n, depth in enumerate(kill_at):
        host = w.start(flow, instances=4, name="run%d" % n)
        w.await_depth("OUT1.Q", depth, timeout=60)
        host.stop(signal.SIGKILL)
        expect(w.depths("OUT1.Q")["OUT1.Q"] < count, "the run ended before kill %d" % (n + 1))
    host = w.start(flow, instances=4, name="last")
    deadline = time.time() + support.deadline(60)
    while w.depths("I1.Q")["I1.Q"] > 0:
        expect(time.time() < deadline, "I1.Q not drained after the restart")
        time.sleep(0.1)
    expect(host.stop() == 0, "restarted host did not exit 0:\n" + host.output())
    seen = {}
    for queue in ["OUT1.Q", "FAIL.Q", "BACKOUT.Q", "I1.Q"]:
        for message in w.drain(queue):
            seen.setdefault(seq_of(message), []).append(queue)
    doubled = {s: q for s, q in seen.items() if len(q) > 1}
    missing = [s for s in range(1, count + 1) if s not in seen]
    expect(not doubled, "%d messages on more than one place, e.g. %s"
           % (len(doubled), list(doubled.items())[:5]))
    expect(not missing, "%d messages lost, e.g. %s" % (len(missing), missing[:5]))


def case_crash(w):
    """kill -9 during a run of 10,000 messages, then a restart: nothing lost, nothing doubled.
    (The kill leaves 9,000 to go: a fifth of a second at 4 instances for it to land while the
    run still goes on.)"""
    crash_and_recover(w, 10000, w.flow("uuid-flow.json", "uuid"), [1000])


def case_batch_crash(w):
    """kill -9 three times while 4 instances commit units of 100 of 100,000 messages: nothing
    lost, nothing doubled. (The last kill leaves 86,000 to go: at 180,000 a second, half a
    second for the kill to land while the run still goes on; with 40,000, a faster host was
    done before it.)"""
    crash_and_recover(w, 100000, w.flow("uuid-flow.json", "batched", batched(100)),
                      [2000, 8000, 14000])


def case_batch_poison(w):
    """A message the parser refuses in the middle of a unit of 10: its neighbours are committed
    once each, and are not sent to the backout queue for its backout (threshold 1), while it
    is."""
    w.make_queues(threshold=1)
    w.put("I1.Q", 24, "--persistent")
    w.put("I1.Q", 1, "--persistent", "--first", "25", "--body", "<message><seq>25</seq>")
    w.put("I1.Q", 25, "--persistent", "--first", "26")
    host = w.start(w.flow("uuid-flow.json", "batched", batched("10")))
    w.await_depth("OUT1.Q", 49, timeout=30)
    w.await_depth("BACKOUT.Q", 1, timeout=30)
    expect(host.stop() == 0, "host did not exit 0:\n" + host.output())
    expect("stopped on SIGTERM after 49 message" in host.output(), host.output())
    log = host.log_text()
    expect(log.count("TAMRISK_HOST:5 ") == 1, "not one parser entry:\n" + log)
    expect("moved to BACKOUT.Q after 1 backouts" in log, "no move entry:\n" + log)
    out = sorted(seq_of(m) for m in w.drain("OUT1.Q"))
    expect(out == [n for n in range(1, 51) if n != 25], "OUT1.Q holds %s" % out)
    expect([seq_of(m) for m in w.drain("BACKOUT.Q")] == [25], "BACKOUT.Q content")
    expect(w.depths("I1.Q", "FAIL.Q") == {"I1.Q": 0, "FAIL.Q": 0}, "messages left elsewhere")


def case_batch_sigterm(w):
    """SIGTERM while a unit of work waits to fill: the host commits what it holds and stops."""
    w.make_queues()
    w.put("I1.Q", 50)
    host = w.start(w.flow("uuid-flow.json", "batched", batched(100, 60000)))
    # The unit holds the 50 and waits up to a minute (the most a flow may ask) for 50 more, so
    # nothing is committed yet.
    deadline = time.time() + support.deadline(0)
    while True:
        held = [line.split() for line in w.qm("status", "NT_QM").stdout.splitlines()
                if line.startswith("I1.Q ")]
        if held and held[0][2] == "50":
            break
        expect(time.time() < deadline, "the unit never held the 50 messages: %s" % held)
        time.sleep(0.05)
    expect(w.depths("OUT1.Q", "I1.Q") == {"OUT1.Q": 0, "I1.Q": 50},
           "the unit did not wait: %s" % w.depths("OUT1.Q", "I1.Q"))
    started = time.time()
    expect(host.stop(signal.SIGTERM) == 0, "exit after SIGTERM:\n" + host.output())
    # Well below the minute the unit would wait, however slow the machine.
    expect(time.time() - started < 30,
           "the host took %.1f s to stop" % (time.time() - started))
    expect("stopped on SIGTERM after 50 message" in host.output(), host.output())
    expect(w.depths("OUT1.Q", "I1.Q") == {"OUT1.Q": 50, "I1.Q": 0}, "the unit was not committed")


def scrape(url):
    """The samples of a metrics page: {'name{labels}': value}."""
    with urllib.request.urlopen(url, timeout=support.deadline(10)) as response:
        expect(response.status == 200, "status %s" % response.status)
        expect(response.headers["Content-Type"].startswith("text/plain; version=0.0.4"),
               response.headers["Content-Type"])
        text = response.read().decode("utf-8")
    samples = {}
    for line in text.splitlines():
        if line.startswith("#") or not line:
            continue
        key, value = line.rsplit(" ", 1)
        samples[key] = float(value)
    return samples


def case_metrics(w):
    """The metrics endpoint, scraped while good, malformed and poison messages flow: the
    counters only grow and add up at the end."""
    w.make_queues(threshold=2)

    def wire_input_failure(flow):
        flow["connections"].append({"from": "IN.failure", "to": "FAIL.in"})
    flow = w.flow("uuid-flow.json", "metrics", wire_input_failure)
    host = Host(w, flow, 2, "metrics", extra=["--metrics", "127.0.0.1:0"])
    w.hosts.append(host)
    host.wait_ready()
    deadline = time.time() + support.deadline(10)
    while not re.search(r"metrics at (http://\S+)", host.output()):
        expect(time.time() < deadline, "no metrics address:\n" + host.output())
        time.sleep(0.05)
    url = re.search(r"metrics at (http://\S+)", host.output()).group(1)
    expect(url.startswith("http://127.0.0.1:"), url)
    # A second host asking for the same port is refused, rather than sharing it (scrapes would
    # then reach either host at random).
    port = url.split(":")[2].split("/")[0]
    second = Host(w, flow, 1, "metrics-same-port", extra=["--metrics", "127.0.0.1:" + port])
    w.hosts.append(second)
    expect(second.proc.wait(support.deadline(30)) == 2 and
           "cannot listen on 127.0.0.1:" + port in second.output(),
           "a second host on the metrics port: %s\n%s" % (second.proc.returncode,
                                                          second.output()))

    good, malformed, poison = 300, 3, 2
    w.put("I1.Q", good, "--batch", "50")
    w.put("I1.Q", malformed, "--body", "<message>")     # refused by the parser: failure terminal
    w.put("I1.Q", poison, "--body", "<other/>")         # the output node cannot write it: backed out
    flow_label = 'flow="UuidFlow"'
    seen = []
    deadline = time.time() + support.deadline(60)
    while True:
        seen.append(scrape(url))
        if w.depths("BACKOUT.Q")["BACKOUT.Q"] == poison and \
                w.depths("OUT1.Q")["OUT1.Q"] == good and w.depths("FAIL.Q")["FAIL.Q"] == malformed:
            break
        expect(time.time() < deadline, "messages did not arrive: %s" %
               w.depths("I1.Q", "OUT1.Q", "FAIL.Q", "BACKOUT.Q"))
        time.sleep(0.05)
    # The depth is read off the request path about once a second: wait for the drained queue.
    while True:
        final = scrape(url)
        seen.append(final)
        if final.get('tamrisk_input_queue_depth{%s,queue="I1.Q"}' % flow_label) == 0:
            break
        expect(time.time() < deadline, "the depth never showed the drained queue: %s" % final)
        time.sleep(0.05)
    for earlier, later in zip(seen, seen[1:]):
        for key, value in earlier.items():
            if key.endswith("_total") or "_bucket" in key:
                expect(later.get(key, 0) >= value, "%s went down" % key)

    def get(name, node="IN", extra=""):
        key = '%s{%s,node="%s"%s}' % (name, flow_label, node, extra)
        expect(key in final, "no %s in %s" % (key, sorted(final)))
        return final[key]
    tries = poison * 3  # got twice and backed out, then got and moved
    expect(get("tamrisk_messages_in_total") == good + malformed + tries, final)
    expect(get("tamrisk_messages_out_total", "OUT") == good, final)
    expect(get("tamrisk_messages_out_total", "FAIL") == malformed, final)
    expect(get("tamrisk_messages_failure_total") == malformed, final)
    expect(get("tamrisk_messages_committed_total") == good + malformed, final)
    expect(get("tamrisk_messages_backed_out_total") == poison * 2, final)
    expect(get("tamrisk_messages_moved_to_backout_queue_total") == poison, final)
    expect(final['tamrisk_units_committed_total{%s}' % flow_label] == good + malformed + poison,
           final)
    expect(final['tamrisk_units_backed_out_total{%s}' % flow_label] == poison * 2, final)
    evaluated = get("tamrisk_evaluation_seconds_count")
    expect(evaluated == good + malformed + poison * 2, final)
    expect(get("tamrisk_evaluation_seconds_bucket", extra=',le="+Inf"') == evaluated, final)
    expect(0 < get("tamrisk_evaluation_seconds_sum") < 60, final)
    expect(final['tamrisk_input_queue_depth{%s,queue="I1.Q"}' % flow_label] == 0, final)
    expect(abs(final["process_start_time_seconds"] - time.time()) < 300, final)
    try:
        urllib.request.urlopen(url.replace("/metrics", "/nothing"),
                               timeout=support.deadline(10))
        raise Failure("a page other than /metrics was served")
    except urllib.error.HTTPError as e:
        expect(e.code == 404, "status %d" % e.code)
    expect(host.stop() == 0, "host did not exit 0")

    # A port that is taken: refused before any message is read.
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    try:
        result = w.run([w.host, "run", flow, "--metrics", "127.0.0.1:%d" % taken.getsockname()[1]],
                       check=False, timeout=30)
    finally:
        taken.close()
    expect(result.returncode == 2 and "--metrics: cannot listen" in result.stderr, result.stderr)
    bad = w.run([w.host, "run", flow, "--metrics", "localhost:http"], check=False, timeout=30)
    expect(bad.returncode == 64 and "--metrics" in bad.stderr, bad.stderr)


def metrics_url(host):
    """The metrics address the host printed once ready."""
    deadline = time.time() + 30
    while not re.search(r"metrics at (http://\S+)", host.output()):
        expect(time.time() < deadline, "no metrics address:\n" + host.output())
        time.sleep(0.05)
    return re.search(r"metrics at (http://\S+)", host.output()).group(1)


def http_get(url, timeout=60):
    """(status, body) of a GET; the timeout is generous: an answer that never comes fails."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as response:
            return response.status, response.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8")
    except (OSError, urllib.error.URLError) as e:
        raise Failure("no answer from %s within %s s: %s" % (url, timeout, e))


def await_page(url, want, what, timeout=60):
    """Gets `url` until want(status, body) holds; its last (status, body)."""
    deadline = time.time() + timeout
    while True:
        status, body = http_get(url)
        if want(status, body):
            return status, body
        expect(time.time() < deadline, "%s: %s %r" % (what, status, body))
        time.sleep(0.1)


def depth_sample(text):
    """The input queue's depth in a metrics page, None when it is left out."""
    found = re.search(r'^tamrisk_input_queue_depth\{[^}]*\} (\S+)$', text, re.M)
    return None if found is None else float(found.group(1))


def case_metrics_crowd(w):
    """500 idle and 200 slow (trickling) connections to the metrics address: a scrape is still
    answered while they are open, and the flow goes on meanwhile."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 2048 and hard >= 2048:
        resource.setrlimit(resource.RLIMIT_NOFILE, (2048, hard))
    w.make_queues()
    host = Host(w, w.flow("uuid-flow.json", "crowd"), 2, "crowd", extra=["--metrics", "0"])
    w.hosts.append(host)
    host.wait_ready()
    url = metrics_url(host)
    port = int(url.split(":")[2].split("/")[0])
    crowd = []
    try:
        for _ in range(500):
            crowd.append(socket.create_connection(("127.0.0.1", port), timeout=30))
        slow = []
        for _ in range(200):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(b"GET /metrics HTTP/1.1\r\nX-Slow: ")
            slow.append(s)
        crowd += slow
        for round_ in range(3):
            for s in slow:
                try:
                    s.send(b"a")
                except OSError:
                    pass  # closed by the server to make room: that is allowed
            status, body = http_get(url)
            expect(status == 200 and "tamrisk_messages_in_total" in body,
                   "scrape %d under the crowd: %s %r" % (round_, status, body[:200]))
            expect(http_get(url.replace("/metrics", "/healthz"))[0] == 200, "healthz")
        w.put("I1.Q", 50)
        w.await_depth("OUT1.Q", 50)
        expect(host.proc.poll() is None, "the host exited under the crowd")
    finally:
        for s in crowd:
            s.close()
    expect(host.stop() == 0, "host did not exit 0")


def case_health_stalled_store(w):
    """/healthz, /ready and the depth gauge while the queue manager is stalled (a process stopped
    while it holds the mutex of the store's lock table, with a lock wait far longer than any
    scrape): every
    page answers while the stall is in place, the depth is left out rather than guessed and its
    age shown, /ready says why it is not ready; all come back when the holder lets go."""
    w.make_queues()
    w.env["TAMRISK_QUEUE_LOCK_TIMEOUT"] = "600"
    host = Host(w, w.flow("uuid-flow.json", "health"), 2, "health", extra=["--metrics", "0"])
    w.hosts.append(host)
    host.wait_ready()
    url = metrics_url(host)
    ready_url = url.replace("/metrics", "/ready")
    health_url = url.replace("/metrics", "/healthz")
    expect(http_get(health_url) == (200, "ok\n"), "healthz: %s" % (http_get(health_url),))
    status, body = await_page(ready_url, lambda s, b: s == 200, "never ready")
    expect(body.startswith("ready: ") and body.count("\n") == 1, body)
    await_page(url, lambda s, b: depth_sample(b) == 0 and "tamrisk_ready{" in b, "no depth")

    holder = subprocess.Popen([os.path.join(w.build, "tests", "queue_peer"), "lock-table",
                               "NT_QM"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              env=w.env)
    try:
        expect(holder.stdout.readline().strip() == "locked", "the holder did not lock")
        holder.send_signal(signal.SIGSTOP)
        # Every page answers while the holder stays stopped; the depth goes once it is stale.
        status, body = await_page(ready_url, lambda s, b: s == 503, "ready while stalled")
        expect(body.startswith("not ready: ") and "has not answered" in body and
               body.count("\n") == 1, body)
        status, page = await_page(url, lambda s, b: depth_sample(b) is None, "depth while stalled")
        expect(re.search(r"^tamrisk_input_queue_depth_age_seconds\{[^}]*\} \S+$", page, re.M),
               page)
        expect(re.search(r"^tamrisk_ready\{[^}]*\} 0$", page, re.M), page)
        expect(http_get(health_url)[0] == 200, "healthz while stalled")
        expect(holder.poll() is None, "the holder ended during the stall")
        status, page = http_get(url)
        expect(status == 200 and depth_sample(page) is None,
               "a depth while the holder is still stopped: %r" % page)
    finally:
        holder.send_signal(signal.SIGCONT)
        holder.stdin.close()
        holder.wait(30)
    await_page(ready_url, lambda s, b: s == 200, "not ready after the stall")
    await_page(url, lambda s, b: depth_sample(b) == 0, "no depth after the stall")
    w.put("I1.Q", 20)
    w.await_depth("OUT1.Q", 20)
    expect(host.stop() == 0, "host did not exit 0")


def case_health_frozen_node(w):
    """A queue manager bound to a private RabbitMQ node that is then frozen (SIGSTOP): every
    page answers while the node stays stopped, the depth is left out rather than shown as 0,
    /ready says why; all come back once the node continues."""
    sys.path.insert(0, os.path.join(w.source, "tests", "amqp"))
    from cluster_kill import Cluster
    cluster = Cluster(w, 1)
    node_pid = None
    try:
        cluster.script_run("add-vhost", "health")
        w.env["TAMRISK_AMQP_PASSWORD"] = cluster.password
        w.qm("create", "NT_QM", "--amqp", cluster.url(1, "health"))
        for q in ["OUT1.Q", "FAIL.Q", "BACKOUT.Q"]:
            w.qm("define", "NT_QM", q)
        w.qm("define", "NT_QM", "I1.Q", "--backout-queue", "BACKOUT.Q")
        host = Host(w, w.flow("uuid-flow.json", "frozen"), 1, "frozen", extra=["--metrics", "0"])
        w.hosts.append(host)
        host.wait_ready(timeout=60)
        url = metrics_url(host)
        ready_url = url.replace("/metrics", "/ready")
        await_page(ready_url, lambda s, b: s == 200, "never ready")
        await_page(url, lambda s, b: depth_sample(b) == 0, "no depth")

        with open(os.path.join(cluster.dir, "node1", "pid")) as f:
            node_pid = int(f.read().strip())
        os.kill(node_pid, signal.SIGSTOP)
        status, body = await_page(ready_url, lambda s, b: s == 503, "ready while frozen")
        expect("has not answered" in body or "cannot give the depth" in body, body)
        status, page = await_page(url, lambda s, b: depth_sample(b) is None, "depth while frozen")
        expect(re.search(r"^tamrisk_ready\{[^}]*\} 0$", page, re.M), page)
        expect(http_get(url.replace("/metrics", "/healthz"))[0] == 200, "healthz while frozen")
        # Still frozen: the node has not been let go yet, so these answers came during the stall.
        expect(open("/proc/%d/stat" % node_pid).read().rsplit(")", 1)[1].split()[0] == "T",
               "the node is no longer stopped")
        os.kill(node_pid, signal.SIGCONT)
        node_pid = None
        await_page(ready_url, lambda s, b: s == 200, "not ready after the node continued",
                   timeout=120)
        await_page(url, lambda s, b: depth_sample(b) == 0, "no depth after the node continued",
                   timeout=120)
        expect(host.stop() == 0, "host did not exit 0")
    finally:
        if node_pid is not None:
            os.kill(node_pid, signal.SIGCONT)
        for h in w.hosts:
            if h.proc.poll() is None:
                h.proc.kill()
                h.proc.wait()
        cluster.stop()


def wait_for(what, condition, timeout=60, every=0.05):
    """Polls `condition` until it returns something true (which it returns), or fails."""
    deadline = time.time() + timeout
    while True:
        value = condition()
        if value:
            return value
        expect(time.time() < deadline, "%s not seen within %s s" % (what, timeout))
        time.sleep(every)


def case_full_output_queue(w):
    """An output queue that fills up, drained slowly: back-pressure, not failure. With a backout
    threshold of 1, nothing reaches BACKOUT.Q, every message arrives exactly once, the log has
    the episode (not an entry per message) and the metrics count the waits. Run with single-
    message units on 4 instances, and with units larger than the queue's room."""
    count, qm = 300, "NT_QM"
    w.qm("create", qm)
    for q in ["FAIL.Q", "BACKOUT.Q", "OUT1.Q"]:
        w.qm("define", qm, q, "--max-depth", "50000")
    w.qm("define", qm, "I1.Q", "--max-depth", "50000", "--backout-queue", "BACKOUT.Q",
         "--backout-threshold", "1")
    for run, (instances, commit_count, max_depth) in enumerate([(4, 1, 40), (2, 50, 30)]):
        w.qm("alter", qm, "OUT1.Q", "--max-depth", str(max_depth))
        w.put("I1.Q", count, "--batch", "100")
        flow = w.flow("uuid-flow.json", "full%d" % run, batched(commit_count))
        host = Host(w, flow, instances, "full%d" % run, extra=["--metrics", "127.0.0.1:0"])
        w.hosts.append(host)
        host.wait_ready()
        url = wait_for("metrics address", lambda: re.search(r"metrics at (http://\S+)",
                                                           host.output())).group(1)
        # Let the queue fill and the instances meet it before anything is taken off.
        wait_for("a full-queue episode", lambda: "TAMRISK_HOST:12 " in host.log_text())
        seen = []
        deadline = time.time() + 120
        while len(seen) < count:
            expect(time.time() < deadline, "%d of %d messages arrived: %s" %
                   (len(seen), count, w.depths("I1.Q", "OUT1.Q", "BACKOUT.Q", "FAIL.Q")))
            got = w.feed("get", qm, "OUT1.Q", "--max", "20").splitlines()
            seen += [seq_of(json.loads(line)) for line in got]
            time.sleep(0.05)
        expect(sorted(seen) == list(range(1, count + 1)),
               "messages lost or doubled: %d arrived, %d distinct" % (len(seen), len(set(seen))))
        waits = scrape(url)['tamrisk_full_queue_waits_total{flow="UuidFlow"}']
        expect(waits > 0, "no full-queue wait counted")
        # The episode ends once the queue has room and the instances go on.
        wait_for("the episode's end", lambda: "TAMRISK_HOST:13 " in host.log_text(), timeout=30)
        expect(host.stop() == 0, "host did not exit 0:\n" + host.output())
        log = host.log_text()
        expect(w.depths("I1.Q", "BACKOUT.Q", "FAIL.Q", "OUT1.Q") ==
               {"I1.Q": 0, "BACKOUT.Q": 0, "FAIL.Q": 0, "OUT1.Q": 0},
               "messages left: %s" % w.depths("I1.Q", "BACKOUT.Q", "FAIL.Q", "OUT1.Q"))
        expect("TAMRISK_HOST:3 " not in log and "TAMRISK_HOST:4 " not in log,
               "a full queue was logged as messages failing:\n" + log[-3000:])
        episodes = log.count("TAMRISK_HOST:12 ")
        expect(episodes < waits, "%d episode entries for %d waits: not once an episode"
               % (episodes, waits))


def case_commit_bytes(w):
    """A unit of work commits once the bodies it got and put reach commitBytes, whatever its
    commitCount: 200 waiting messages with commitCount 100 make 2 units without the bound, and
    at least 15 with a bound of about ten messages' bodies; each message arrives once."""
    count = 200
    w.make_queues()
    w.put("I1.Q", count)
    message = json.loads(w.feed("get", "NT_QM", "I1.Q", "--browse", "--max", "1"))
    # Got and put: the body twice, the stamped copy longer by its UUID.
    per_message = 2 * len(message["body"]) + 36

    def bounded(flow):
        batched(100, 2000)(flow)
        flow["nodes"][0]["attributes"]["commitBytes"] = 10 * per_message
    host = Host(w, w.flow("uuid-flow.json", "bytes", bounded), 1, "bytes",
                extra=["--metrics", "127.0.0.1:0"])
    w.hosts.append(host)
    host.wait_ready()
    url = wait_for("metrics address", lambda: re.search(r"metrics at (http://\S+)",
                                                       host.output())).group(1)
    w.await_depth("OUT1.Q", count, timeout=60)
    units = wait_for("the units' count", lambda: scrape(url).get(
        'tamrisk_units_committed_total{flow="UuidFlow"}'))
    expect(units >= 15, "%d units for %d messages: commitBytes did not end them" % (units, count))
    expect(host.stop() == 0, "host did not exit 0:\n" + host.output())
    expect("TAMRISK_HOST:14 " in host.log_text(), "no entry for the early commit")
    expect(sorted(seq_of(m) for m in w.drain("OUT1.Q")) == list(range(1, count + 1)),
           "messages lost or doubled")


def case_sighup(w):
    """Log rotation: the log file is renamed and the host gets SIGHUP; it keeps running, says so
    in a new file of the old name, and later entries land there, not in the renamed file. A
    SIGHUP before the flow runs stays pending rather than end the host."""
    w.make_queues()
    host = Host(w, w.flow("uuid-flow.json", "uuid"), 2, "hup", extra=["--status-interval", "0.2"])
    w.hosts.append(host)

    def hangup_blocked():
        with open("/proc/%d/status" % host.proc.pid) as f:
            mask = re.search(r"^SigBlk:\s*([0-9a-f]+)", f.read(), re.M)
        return mask and int(mask.group(1), 16) & (1 << (signal.SIGHUP - 1))
    # Once the host has blocked it (before that, the default action applies, as for any
    # program), and most likely before the flow runs.
    wait_for("SIGHUP blocked", hangup_blocked, every=0.001)
    host.proc.send_signal(signal.SIGHUP)
    host.wait_ready()
    rotated = host.log + ".1"
    for rotation in range(2):
        wait_for("a status entry", lambda: "TAMRISK_HOST:11 " in host.log_text())
        os.rename(host.log, rotated)
        host.proc.send_signal(signal.SIGHUP)
        wait_for("the reopened log", lambda: "TAMRISK_HOST:15 " in host.log_text())
        expect(host.proc.poll() is None, "host ended on SIGHUP with %s" % host.proc.returncode)
        expect("reopened on SIGHUP" in host.log_text(), host.log_text())
        before = open(rotated).read()
        w.put("I1.Q", 3)
        w.await_depth("OUT1.Q", 3 * (rotation + 1), timeout=30)
        wait_for("a status entry in the new file", lambda: "TAMRISK_HOST:11 " in host.log_text())
        expect(open(rotated).read() == before, "the renamed file was written after SIGHUP")
    expect(host.stop() == 0, "host did not exit 0:\n" + host.output())
    expect("TAMRISK_HOST:2 Flow UuidFlow stopped" in host.log_text(), "no stop entry in new file")


def case_service_notify(w):
    """Under a service manager: a fake one (a Unix datagram socket of the test's, by path and in
    the abstract namespace) hears READY=1 once the flow runs, watchdog pings while it runs, and
    STOPPING=1 on SIGTERM; a host told a socket that is not there runs as before."""
    w.make_queues()
    flow = w.flow("uuid-flow.json", "uuid")
    path = os.path.join(w.tmp, "notify")
    abstract = "@tamrisk-notify-%d" % os.getpid()
    for n, (address, bind_to) in enumerate([(path, path), (abstract, "\0" + abstract[1:])]):
        manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        manager.bind(bind_to)
        manager.settimeout(30)
        try:
            w.env.update(NOTIFY_SOCKET=address, WATCHDOG_USEC="200000")
            host = Host(w, flow, 2, "notify%d" % n)
            w.hosts.append(host)
            heard = []

            def hear(what):
                while not any(what in m for m in heard):
                    try:
                        heard.append(manager.recv(4096).decode())
                    except socket.timeout:
                        raise Failure("the service manager heard no %s: %s" % (what, heard))
            hear("READY=1")
            expect(" running on " in host.output(), "READY=1 before the flow ran")
            hear("WATCHDOG=1")
            host.proc.send_signal(signal.SIGTERM)
            hear("STOPPING=1")
            expect(host.proc.wait(30) == 0, "host did not exit 0:\n" + host.output())
            ready = [m for m in heard if "READY=1" in m]
            expect(len(ready) == 1 and "STATUS=Flow UuidFlow running" in ready[0], heard)
        finally:
            manager.close()
            del w.env["NOTIFY_SOCKET"], w.env["WATCHDOG_USEC"]
    w.env["NOTIFY_SOCKET"] = os.path.join(w.tmp, "nobody-listens")
    try:
        host = w.start(flow, name="unheard")
    finally:
        del w.env["NOTIFY_SOCKET"]
    expect(host.stop() == 0, "host without a listener did not exit 0:\n" + host.output())


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main(cases=None):
    """Runs the case named on the command line (the only one, when `cases` holds one) in a
    world of its own, printing the hosts' output and logs when it fails."""
    cases = cases or CASES
    parser = argparse.ArgumentParser(description=sys.modules["__main__"].__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    if len(cases) > 1:
        parser.add_argument("case", choices=sorted(cases))
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the test folder")
    args = parser.parse_args()
    case = cases[args.case] if len(cases) > 1 else next(iter(cases.values()))
    world = World(os.path.abspath(args.build), os.path.abspath(args.source))
    ok = False
    try:
        case(world)
        ok = True
    except Failure as f:
        print("FAILED:", f, file=sys.stderr)
        for h in world.hosts:
            print("--- %s\n%s\n--- log\n%s" % (h.out, h.output(), h.log_text()[-4000:]),
                  file=sys.stderr)
    finally:
        world.close(keep=args.keep or not ok)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
