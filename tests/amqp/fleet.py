#!/usr/bin/env python3
"""A fleet rides through a hung node, a cut-off node and a cut-off flow host.

Two flow hosts (4 instances each, the example UUID flow) and a three-node RabbitMQ cluster, each
in a network namespace of its own, joined by a bridge in a namespace of the test's own with
addresses from 198.18.0.0/24 and no route out; the test's tools (producer, tamrisk-qm, checks)
in one more. A producer puts numbered messages into I1.Q at a steady rate while, one at a time:
the node leading I1.Q is frozen (SIGSTOP 30 s, then SIGCONT); a node (the new leader) is cut off
(its link down 30 s); a flow host is cut off (its link down 30 s).

Afterwards: nothing lost (every input's number, read from its MsgId, on OUT1.Q), every repeat
keeps its input's MsgId and body, nothing on BACKOUT.Q or FAIL.Q. The fleet's longest stall per
fault is read off the hosts' own status lines (every 0.5 s): the longest time the sum of the two
hosts' committed counts stood still while the producer had put more than they had committed,
and the longest time without any commit (which also counts a producer that could not put). Both
are printed with the run's other figures, and every fault is held to STALL_LIMIT seconds. The
nodes run with the cluster settings we require (`scripts/amqp-node.sh cluster-config`: the
distribution tick, partition handling); TAMRISK_FLEET_NET_TICKTIME=N tries another tick.

Whatever ends the test, SIGKILL included, its namespaces and what runs in them go: the test's
watchdog runs `fleet.py --remove-leftovers`, which a run also does at its start for the
leftovers of a run killed before it (namespaces named tamrisk-fleet-PID-... whose PID is no
longer a fleet test).

Needs root (network namespaces); otherwise it says why and exits 77 (skipped).

    fleet.py --build BUILD_DIR --source SOURCE_DIR [--keep]
    fleet.py --remove-leftovers
"""
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from collections import Counter
from datetime import datetime, timezone

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "flow"))
from e2e import Failure, check_v1_uuid, expect, main, seq_of, uuid_in  # noqa: E402

SKIP = 77
RABBIT_BIN = "/usr/lib/rabbitmq/bin"
INSTANCES = 4
RATE = 250            # messages a second from the producer
CHUNK = 50            # messages a producer call (one commit)
MAX_MESSAGES = 50000  # the producer's bound, whatever the faults' timing
FAULT_SECONDS = 30
SETTLE_SECONDS = 20   # between faults: the fleet back to steady work
STALL_LIMIT = 15
# A put call (connect, 50 puts, commit) that outlasts the library's bound on an unanswered call
# (TAMRISK_AMQP_TIMEOUT, 5 s) for a sick URL and again for the healthy next one is given up and
# made again, from a new process.
PUT_TIMEOUT = 12
OUTPUTS = ["OUT1.Q", "FAIL.Q", "BACKOUT.Q"]
NODES = (1, 2, 3)
HOSTS = (1, 2)


def ip_of(member):
    # 198.18.0.11-13 the nodes, .21-22 the flow hosts, .30 the tools.
    return {"n1": "198.18.0.11", "n2": "198.18.0.12", "n3": "198.18.0.13",
            "h1": "198.18.0.21", "h2": "198.18.0.22", "t": "198.18.0.30"}[member]


PREFIX = "tamrisk-fleet-"


def remove_leftovers():
    """Removes the namespaces of fleet runs that are gone, after killing what still runs in them
    (a frozen node is let go on first, or it would not die)."""
    r = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=30)
    for line in r.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        m = re.fullmatch(re.escape(PREFIX) + r"(\d+)-\w+", name)
        if not m or fleet_alive(int(m.group(1))):
            continue
        pids = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True,
                              timeout=30).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGCONT)
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        deadline = time.time() + 60
        while subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True,
                             timeout=30).stdout.split() and time.time() < deadline:
            time.sleep(0.1)
        subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=30)


def fleet_alive(pid):
    """Whether `pid` is a running fleet test (a pid reused by another program is not)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return os.path.basename(__file__).encode() in f.read()
    except OSError:
        return False


class Net:
    """Namespaces of this run only, every name carrying the test's pid; the bridge lives in a
    namespace of its own, so nothing is added to the machine's own."""

    MEMBERS = ("n1", "n2", "n3", "h1", "h2", "t")

    def __init__(self):
        self.prefix = "%s%d" % (PREFIX, os.getpid())
        self.made = []

    def ns(self, member):
        return "%s-%s" % (self.prefix, member)

    def ip(self, *args, check=True):
        r = subprocess.run(["ip"] + list(args), capture_output=True, text=True, timeout=30)
        if check and r.returncode != 0:
            raise Failure("ip %s: %s" % (" ".join(args), r.stderr.strip()))
        return r

    def add_ns(self, name):
        self.ip("netns", "add", name)
        self.made.append(name)
        self.ip("-n", name, "link", "set", "lo", "up")

    def build(self):
        bridge = self.ns("br")
        self.add_ns(bridge)
        self.ip("-n", bridge, "link", "add", "br0", "type", "bridge")
        self.ip("-n", bridge, "link", "set", "br0", "up")
        for m in self.MEMBERS:
            self.add_ns(self.ns(m))
            self.ip("-n", bridge, "link", "add", "v" + m, "type", "veth", "peer", "name", "eth0",
                    "netns", self.ns(m))
            self.ip("-n", bridge, "link", "set", "v" + m, "master", "br0", "up")
            self.ip("-n", self.ns(m), "addr", "add", ip_of(m) + "/24", "dev", "eth0")
            self.ip("-n", self.ns(m), "link", "set", "eth0", "up")

    def cut(self, member, down):
        # The bridge's end: the member's own link stays up, its packets go nowhere (a cable
        # pulled, not an interface the member's programs are told about).
        self.ip("-n", self.ns("br"), "link", "set", "v" + member, "down" if down else "up")

    def exec_prefix(self, member):
        return ["ip", "netns", "exec", self.ns(member)]

    def remove(self):
        # Processes left in a namespace keep it alive: the callers end theirs first.
        for name in reversed(self.made):
            self.ip("netns", "del", name, check=False)
        self.made = []


class Nodes:
    """Three RabbitMQ nodes, each in its namespace on the standard ports, named by address
    (long names), their data, logs and cookie under the test folder."""

    def __init__(self, w, net):
        self.w, self.net = w, net
        self.dir = os.path.join(w.tmp, "nodes")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home, mode=0o700)
        os.chmod(self.dir, 0o700)
        os.chmod(self.home, 0o700)
        cookie = os.path.join(self.home, ".erlang.cookie")
        fd = os.open(cookie, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o400)
        os.write(fd, os.urandom(20).hex().upper().encode())
        os.close(fd)
        fd = os.open(os.path.join(self.dir, "password"), os.O_WRONLY | os.O_CREAT | os.O_EXCL,
                     0o600)
        self.password = os.urandom(18).hex()
        os.write(fd, self.password.encode())
        os.close(fd)
        with open(os.path.join(self.dir, "enabled_plugins"), "w") as f:
            f.write("[].\n")
        open(os.path.join(self.dir, "no-env.conf"), "w").close()
        self.user = "tamrisk-test"
        self.procs = {}  # node -> the epmd and server processes started in its namespace

    def name(self, n):
        return "rabbit@" + ip_of("n%d" % n)

    def env(self, n):
        base = os.path.join(self.dir, "node%d" % n)
        address = ip_of("n%d" % n)
        return dict(os.environ, HOME=self.home,
                    RABBITMQ_USE_LONGNAME="true",
                    RABBITMQ_NODENAME=self.name(n),
                    RABBITMQ_NODE_IP_ADDRESS=address,
                    RABBITMQ_MNESIA_BASE=os.path.join(base, "mnesia"),
                    RABBITMQ_LOG_BASE=os.path.join(base, "log"),
                    RABBITMQ_PID_FILE=os.path.join(base, "pid"),
                    RABBITMQ_CONFIG_FILE=os.path.join(base, "rabbitmq.conf"),
                    RABBITMQ_ADVANCED_CONFIG_FILE=os.path.join(base, "advanced.config"),
                    RABBITMQ_ENABLED_PLUGINS_FILE=os.path.join(self.dir, "enabled_plugins"),
                    RABBITMQ_CONF_ENV_FILE=os.path.join(self.dir, "no-env.conf"),
                    RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="+S 2:2 +A 4")

    def ctl(self, n, *args, stdin=None, timeout=180, check=True):
        r = subprocess.run(self.net.exec_prefix("n%d" % n) +
                           [os.path.join(RABBIT_BIN, "rabbitmqctl"), "-q", "--longnames",
                            "-n", self.name(n)] + list(args),
                           input=stdin, capture_output=True, text=True, timeout=timeout,
                           env=self.env(n))
        if check and r.returncode != 0:
            raise Failure("rabbitmqctl %s on node %d: %s%s" % (" ".join(args), n, r.stdout,
                                                              r.stderr))
        return r

    def launch(self, n):
        base = os.path.join(self.dir, "node%d" % n)
        for sub in ("", "mnesia", "log"):
            os.makedirs(os.path.join(base, sub), mode=0o700, exist_ok=True)
        env = self.env(n)
        with open(env["RABBITMQ_CONFIG_FILE"], "w") as f:
            f.write("listeners.tcp.1 = %s:5672\nloopback_users = none\n" % ip_of("n%d" % n))
            f.write(cluster_config("conf"))
        with open(env["RABBITMQ_ADVANCED_CONFIG_FILE"], "w") as f:
            f.write(cluster_config("advanced"))
        prefix = self.net.exec_prefix("n%d" % n)
        # The namespace's own port mapper, started here so that it ends with the test.
        epmd = subprocess.Popen(prefix + ["/usr/bin/epmd"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        server = subprocess.Popen(prefix + [os.path.join(RABBIT_BIN, "rabbitmq-server")],
                                  stdout=open(os.path.join(base, "log", "console.log"), "a"),
                                  stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
                                  cwd=base, start_new_session=True)  # crash dumps stay there
        self.procs[n] = [epmd, server]

    def await_up(self, n):
        pid_file = self.env(n)["RABBITMQ_PID_FILE"]
        r = self.ctl(n, "wait", "--timeout", "180", pid_file, check=False, timeout=240)
        if r.returncode != 0:
            console = os.path.join(self.dir, "node%d" % n, "log", "console.log")
            raise Failure("node %d did not start: %s\n%s" % (n, r.stderr,
                                                              open(console).read()[-3000:]))
        self.ctl(n, "await_startup", "--timeout", "180", timeout=240)

    def start(self, vhost):
        for n in NODES:
            self.launch(n)
        # Each command-line call starts a VM of its own, seconds on a busy machine: the nodes'
        # calls run side by side.
        side_by_side([lambda n=n: self.await_up(n) for n in NODES])

        # One join at a time: two nodes joining at once can both merge their schema with the
        # first node's and one of them then fails to start.
        def join_all():
            for n in NODES[1:]:
                self.ctl(n, "stop_app")
                self.ctl(n, "join_cluster", self.name(1))
                self.ctl(n, "start_app")
        side_by_side([join_all, lambda: self.ctl(1, "add_user", self.user, stdin=self.password)])
        self.ctl(1, "eval", "rabbit_vhost:add(<<\"%s\">>, <<\"%s\">>), "
                 "rabbit_auth_backend_internal:set_permissions(<<\"%s\">>, <<\"%s\">>, "
                 "<<\".*\">>, <<\".*\">>, <<\".*\">>, <<\"%s\">>)."
                 % (vhost, self.user, self.user, vhost, self.user))

    def beam_pid(self, n):
        with open(self.env(n)["RABBITMQ_PID_FILE"]) as f:
            return int(f.read().strip())

    def url(self, n, vhost):
        return "amqp://%s@%s:5672/%s" % (self.user, ip_of("n%d" % n), vhost)

    def leader(self, vhost, queue, ask, timeout=180):
        out = self.ctl(ask, "list_queues", "-p", vhost, "name", "leader",
                       "--no-table-headers", timeout=timeout).stdout
        for line in out.splitlines():
            fields = line.split()
            if len(fields) == 2 and fields[0] == queue:
                return NODES[[self.name(n) for n in NODES].index(fields[1])]
        raise Failure("no leader of %s in:\n%s" % (queue, out))

    def stop(self):
        # A frozen node would not see its SIGTERM; every process started here is ended by its
        # own id (the server's session holds the VM and its helpers).
        for n, procs in self.procs.items():
            try:
                os.kill(self.beam_pid(n), signal.SIGCONT)
            except (OSError, ValueError):
                pass
            for p in procs:
                try:
                    os.killpg(p.pid, signal.SIGCONT)
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for procs in self.procs.values():
            for p in procs:
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    pass
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
        self.procs = {}


def cluster_config(kind):
    """The cluster settings we require, as the node script writes them for its own nodes; the
    tick is TAMRISK_FLEET_NET_TICKTIME's when set, to try another."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                          "amqp-node.sh")
    env = dict(os.environ)
    tick = os.environ.get("TAMRISK_FLEET_NET_TICKTIME", "")
    if tick:
        env["AMQP_NODE_NET_TICKTIME"] = tick
    r = subprocess.run(["bash", script, "cluster-config", kind], capture_output=True, text=True,
                       env=env, timeout=60)
    if r.returncode != 0:
        raise Failure("amqp-node.sh cluster-config %s: %s" % (kind, r.stderr.strip()))
    return r.stdout


def side_by_side(calls):
    """Runs the calls in threads of their own; the first failure is raised once all ended."""
    errors = []

    def call(fn):
        try:
            fn()
        except Exception as e:  # raised below, in the caller's thread
            errors.append(e)
    threads = [threading.Thread(target=call, args=(fn,)) for fn in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


class FleetHost:
    """A flow host in its namespace, a status line every half second in its log."""

    def __init__(self, w, net, member, flow):
        self.member = member
        self.out = os.path.join(w.tmp, member + ".out")
        self.log = os.path.join(w.tmp, member + ".log")
        self.proc = subprocess.Popen(
            net.exec_prefix(member) +
            [w.host, "run", flow, "--instances", str(INSTANCES), "--log", self.log,
             "--status-interval", "0.5"],
            stdout=open(self.out, "a"), stderr=subprocess.STDOUT, env=w.env)

    def output(self):
        with open(self.out) as f:
            return f.read()

    def log_text(self):
        return open(self.log).read() if os.path.exists(self.log) else ""

    def wait_ready(self, timeout=60):
        deadline = time.time() + timeout
        while " running on " not in self.output():
            expect(self.proc.poll() is None, "host %s ended with %s before it was ready:\n%s"
                   % (self.member, self.proc.returncode, self.output()))
            expect(time.time() < deadline, "host %s not ready within %d s:\n%s"
                   % (self.member, timeout, self.output()))
            time.sleep(0.1)

    STATUS = re.compile(r"^(\S+).*totals: (\d+) in, (\d+) committed")

    def committed(self):
        """(time, committed) of each status line."""
        points = []
        for line in self.log_text().splitlines():
            m = self.STATUS.match(line)
            if m:
                points.append((stamp_of(m.group(1)), int(m.group(3))))
        return points

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Failure("host %s did not stop within 60 s of SIGTERM" % self.member)


def stamp_of(text):
    # The log's UTC time to the millisecond, ISO 8601.
    text = text.rstrip("Z")
    return datetime.fromisoformat(text).replace(tzinfo=timezone.utc).timestamp()


class Producer(threading.Thread):
    """Puts numbered messages in chunks at a steady rate from the tools' namespace, each chunk
    again until it is in (a chunk whose put broke may be in twice: its copies share their
    MsgIds, as repeats do). Records (time, messages put) after each chunk."""

    def __init__(self, w, net):
        super().__init__(daemon=True)
        self.w, self.net = w, net
        self.stop_asked = threading.Event()
        self.progress = [(time.time(), 0)]
        self.put = 0
        self.retries = 0
        self.hung = 0
        self.error = None

    def run(self):
        try:
            began = time.time()
            while not self.stop_asked.is_set() and self.put < MAX_MESSAGES:
                try:
                    r = subprocess.run(
                        self.net.exec_prefix("t") +
                        [self.w.feed_bin, "put", "NT_QM", "I1.Q", str(CHUNK), "--first",
                         str(self.put + 1), "--persistent", "--batch", str(CHUNK)],
                        capture_output=True, text=True, timeout=PUT_TIMEOUT, env=self.w.env)
                except subprocess.TimeoutExpired:
                    # Beyond the library's own bound: counted, and the chunk put again from a
                    # new process (which starts on another URL) so that input keeps coming.
                    self.hung += 1
                    continue
                if r.returncode != 0:
                    self.retries += 1
                    time.sleep(0.2)
                    continue
                self.put += CHUNK
                self.progress.append((time.time(), self.put))
                ahead = began + self.put / RATE - time.time()
                if ahead > 0:
                    self.stop_asked.wait(ahead)
        except Exception as e:  # reported by the test's thread
            self.error = e


def tools(w, net, *args, timeout=300):
    return w.run(net.exec_prefix("t") + list(args), timeout=timeout)


def fleet_committed(hosts, since, until):
    """The sum of the hosts' committed counts as a step function over [since, until]: a sorted
    list of (time, total), a point at each status line of either host."""
    series = [h.committed() for h in hosts]
    events = sorted((t, i, c) for i, s in enumerate(series) for t, c in s)
    last = [0] * len(hosts)
    out = []
    for t, i, c in events:
        last[i] = c
        if since <= t <= until:
            out.append((t, sum(last)))
    return out


def put_by(progress, t):
    done = 0
    for at, n in progress:
        if at <= t:
            done = n
    return done


def longest_stall(points, progress):
    """The longest time the fleet's total stood still while the producer had put more than the
    fleet had committed (input waiting), and when it began."""
    longest, began = 0.0, None
    still_since = None
    for (t0, c0), (t1, c1) in zip(points, points[1:]):
        if c1 > c0:
            if still_since is not None and t1 - still_since > longest:
                longest, began = t1 - still_since, still_since
            still_since = None
        elif put_by(progress, t0) > c0 and still_since is None:
            still_since = t0
    if still_since is not None and points and points[-1][0] - still_since > longest:
        longest, began = points[-1][0] - still_since, still_since
    return longest, began


def run(w):
    net = Net()
    nodes = None
    hosts = []

    def on_term(signum, frame):
        raise Failure("stopped by signal %d" % signum)
    signal.signal(signal.SIGTERM, on_term)
    remove_leftovers()
    # Should the test be killed past its own cleanup, its watchdog removes what it made.
    w.guard.on_death([sys.executable, os.path.abspath(__file__), "--remove-leftovers"])
    try:
        try:
            net.build()
        except Failure as e:
            if "Operation not permitted" in str(e):
                print("SKIPPED: cannot make network namespaces here: %s" % e)
                sys.exit(SKIP)
            raise
        nodes = Nodes(w, net)
        run_fleet(w, net, nodes, hosts)
    finally:
        for h in hosts:
            if h.proc.poll() is None:
                h.proc.kill()
                h.proc.wait()
        if nodes is not None:
            nodes.stop()
        net.remove()


def run_fleet(w, net, nodes, hosts):
    began = time.time()
    vhost = "fleet"
    nodes.start(vhost)
    cluster_up = time.time()
    w.env["TAMRISK_AMQP_PASSWORD"] = nodes.password
    tools(w, net, w.qm_bin, "create", "NT_QM", "--amqp", *[nodes.url(n, vhost) for n in NODES])
    for q in OUTPUTS:
        tools(w, net, w.qm_bin, "define", "NT_QM", q, "--max-depth", "200000")
    tools(w, net, w.qm_bin, "define", "NT_QM", "I1.Q", "--max-depth", "200000",
          "--backout-queue", "BACKOUT.Q", "--backout-threshold", "3")

    flow = w.flow("uuid-flow.json", "uuid")
    for m in ("h1", "h2"):
        hosts.append(FleetHost(w, net, m, flow))
    for h in hosts:
        h.wait_ready()
    producer = Producer(w, net)
    producer.start()
    try:
        faults = run_faults(w, net, nodes, hosts, producer, vhost)
    finally:
        producer.stop_asked.set()
        producer.join(330)
    expect(producer.error is None, "the producer failed: %r" % producer.error)
    count = producer.put
    produced = time.time()

    # Every message through: the outputs hold as many as were put, and I1.Q is empty.
    deadline = time.time() + 180
    while True:
        for h in hosts:
            expect(h.proc.poll() is None, "host %s ended (%s):\n%s"
                   % (h.member, h.proc.returncode, h.log_text()[-3000:]))
        out = tools(w, net, w.feed_bin, "depth", "NT_QM", "I1.Q", *OUTPUTS).stdout
        depth = {q: int(d) for q, d in (line.split() for line in out.splitlines())}
        if depth["I1.Q"] == 0 and sum(depth[q] for q in OUTPUTS) >= count:
            break
        if time.time() > deadline:
            print("fleet: 180 s after the last put the depths are %s" % depth)
            break
        time.sleep(1)
    for h in hosts:
        expect(h.stop() == 0, "host %s did not exit 0 on SIGTERM:\n%s" % (h.member, h.output()))
    drained = time.time()

    def drain(queue):
        out = tools(w, net, w.feed_bin, "get", "NT_QM", queue, "--wait", "2000").stdout
        return [json.loads(line) for line in out.splitlines()]

    left = drain("I1.Q")
    seen = {}
    for queue in OUTPUTS:
        for m in drain(queue):
            seen.setdefault(seq_of(m), []).append((queue, m))
    places = Counter(q for copies in seen.values() for q, _ in copies)
    missing = [s for s in range(1, count + 1) if s not in seen]
    strays = [s for s in seen if not 1 <= s <= count]
    repeats = sum(len(c) - 1 for c in seen.values())
    for seq, copies in seen.items():
        for queue, m in copies:
            if queue == "OUT1.Q":
                expect("<seq>%d</seq>" % seq in m["body"],
                       "output with the MsgId of message %d has the body %r" % (seq, m["body"]))
                check_v1_uuid(uuid_in(m["body"]))

    print("fleet: %d messages put (%d producer calls failed and %d hung beyond %d s, each"
          " made again), outputs %s, %d repeats over %d inputs, each with its input's MsgId;"
          " %d lost"
          % (count, producer.retries, producer.hung, PUT_TIMEOUT, dict(places), repeats,
             sum(len(c) > 1 for c in seen.values()), len(missing)))
    for f in faults:
        print("fleet: %(name)-28s %(start)s-%(end)s UTC: longest stall %(stall)5.1f s with input"
              " waiting, %(idle)5.1f s without a commit at all" % f +
              (" (from +%.1f s)" % f["at"] if f["at"] is not None else "") +
              "; work resumed %(resumed).1f s after the end, %(moved_after)d committed from"
              " then; the producer's longest wait %(producer_stall).1f s" % f +
              ("; " + f["elected"] if f["elected"] else ""))
    if left:
        print("fleet: left on I1.Q after the hosts stopped: %s"
              % ", ".join("message %d (backout count %s, also on %s)"
                          % (seq_of(m), m.get("backoutCount"),
                             [q for q, _ in seen.get(seq_of(m), [])] or "no output")
                          for m in left[:10]))
    for h in hosts:
        log = h.log_text()
        print("fleet: host %s logged %d lost connections, %d returns"
              % (h.member, log.count("Queue manager busy or unavailable"),
                 log.count("Queue manager available again")))
    print("fleet: %.0f s in all (cluster %.0f s, faults and producer %.0f s, drain and stop"
          " %.0f s)" % (time.time() - began, cluster_up - began, produced - cluster_up,
                        drained - produced))

    expect(not left, "%d messages left on I1.Q after the hosts stopped" % len(left))
    expect(not missing, "%d messages lost, e.g. %s" % (len(missing), missing[:5]))
    expect(not strays, "outputs that are no input's: %s" % strays[:5])
    expect(places["BACKOUT.Q"] == 0 and places["FAIL.Q"] == 0,
           "healthy messages on BACKOUT.Q or FAIL.Q: %s" % dict(places))
    # Every fault, a lost node as much as a lost flow host, is held to the limit: with the
    # cluster settings we require, the cluster leads a lost node's queues from elsewhere in time.
    for f in faults:
        expect(max(f["stall"], f["idle"]) <= STALL_LIMIT,
               "the fleet stalled %.1f s with %s (at most %d s)"
               % (max(f["stall"], f["idle"]), f["name"], STALL_LIMIT))


def utc(t):
    return datetime.fromtimestamp(t, timezone.utc).strftime("%H:%M:%S.%f")[:-3]


def run_faults(w, net, nodes, hosts, producer, vhost):
    """The three faults in turn, each from a fleet at work; for each, the longest stall from
    the fault's start to the end of its settling time, and what was committed in that time."""
    results = []

    def await_work(after, what):
        # The fleet at work before a fault: the committed total rose since `after`.
        deadline = time.time() + 120
        while True:
            pts = fleet_committed(hosts, after, time.time())
            if len(pts) >= 2 and pts[-1][1] > pts[0][1]:
                return
            expect(producer.error is None, "the producer failed: %r" % producer.error)
            expect(time.time() < deadline, "no work done 120 s before %s" % what)
            time.sleep(0.5)

    def fault(name, begin, end, victim=None):
        await_work(time.time() - 3, name)
        start = time.time()
        begin()
        elected = []
        try:
            # A node lost: when its healthy peers name another leader of I1.Q (each answer
            # bounded; an unanswered one is simply asked again).
            while time.time() - start < FAULT_SECONDS:
                if victim is not None and not elected:
                    ask = next(n for n in NODES if n != victim)
                    try:
                        if nodes.leader(vhost, "I1.Q", ask=ask, timeout=8) != victim:
                            elected.append(time.time() - start)
                    except (Failure, subprocess.TimeoutExpired):
                        pass
                time.sleep(max(0.0, min(2.0, FAULT_SECONDS - (time.time() - start))))
        finally:
            end()
        ended = time.time()
        # Work resumed (the test fails in await_work if not), then the fleet settles so that
        # the next fault starts from steady work.
        await_work(ended, "the end of " + name)
        resumed = time.time()
        time.sleep(SETTLE_SECONDS)
        pts = fleet_committed(hosts, start - 1, time.time())
        stall, at = longest_stall(pts, producer.progress)
        # The longest time between successive rises of the total, from the fault's start.
        rises = [start] + [t for (t, c), (_, c0) in zip(pts[1:], pts) if c > c0]
        idle = max((b - a for a, b in zip(rises, rises[1:])), default=time.time() - start)
        after = [c for t, c in pts if t >= ended]
        moved_after = after[-1] - after[0] if after else 0
        gaps = [b[0] - a[0] for a, b in zip(producer.progress, producer.progress[1:])
                if b[0] >= start]
        results.append(dict(name=name, stall=stall, idle=idle, at=None if at is None else at - start,
                            moved_after=moved_after, resumed=resumed - ended,
                            producer_stall=max(gaps, default=0.0),
                            elected=("new leader of I1.Q named %.0f s in" % elected[0]
                                     if elected else "no new leader named"
                                     if victim is not None else ""),
                            start=utc(start), end=utc(ended)))

    time.sleep(SETTLE_SECONDS)
    frozen = nodes.leader(vhost, "I1.Q", ask=1)
    beam = nodes.beam_pid(frozen)
    fault("node %d (leader) frozen:" % frozen, lambda: os.kill(beam, signal.SIGSTOP),
          lambda: os.kill(beam, signal.SIGCONT), victim=frozen)
    cut = nodes.leader(vhost, "I1.Q", ask=frozen)
    fault("node %d (leader) cut off:" % cut, lambda: net.cut("n%d" % cut, True),
          lambda: net.cut("n%d" % cut, False), victim=cut)
    fault("host h1 cut off:", lambda: net.cut("h1", True), lambda: net.cut("h1", False))
    return results


if __name__ == "__main__":
    if sys.argv[1:] == ["--remove-leftovers"]:
        if os.geteuid() == 0:
            remove_leftovers()
        sys.exit(0)
    if os.geteuid() != 0:
        print("SKIPPED: the fleet test makes network namespaces, which needs root")
        sys.exit(SKIP)
    sys.exit(main({"fleet": run}))
