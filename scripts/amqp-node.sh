#!/usr/bin/env bash
# Private RabbitMQ nodes for tests and benchmarks: own Erlang port mapper, node names, ports,
# data and log folders and Erlang cookie, all under one folder, listening on 127.0.0.1 only, the
# management plugin off. Never touches the system's own RabbitMQ service.
#
#   amqp-node.sh start DIR [NODES]     start 1 (default) or more nodes; more form one cluster
#   amqp-node.sh stop DIR              stop every node and the port mapper started in DIR
#   amqp-node.sh add-vhost DIR VHOST   a virtual host the test user may use (letters, digits, ._-)
#   amqp-node.sh kill DIR N            kill -9 node N (1-based)
#   amqp-node.sh freeze DIR N          stop node N with SIGSTOP (a hung node)
#   amqp-node.sh thaw DIR N            let a frozen node N go on (SIGCONT)
#   amqp-node.sh restart DIR N         start node N again after a kill
#   amqp-node.sh ctl DIR N ARGS...     rabbitmqctl against node N
#   amqp-node.sh cluster-config conf|advanced
#                                      the cluster settings tamrisk requires of every node (see
#                                      docs/rabbitmq.md, "Cluster settings"): rabbitmq.conf lines,
#                                      or the advanced.config term; every node started here has them
#
# DIR/env, written by start, holds the ports (AMQP_PORT_N), the node count and the test user;
# the user's password is in DIR/password (mode 0600), never on a command line of a long-running
# process. With AMQP_NODE_TLS_DIR set at start (a folder holding ca.pem, server.pem and
# server.key, PEM), each node also listens for TLS on AMQPS_PORT_N with that certificate.
set -euo pipefail

rabbit_bin=/usr/lib/rabbitmq/bin
usage="usage: $0 start|stop|add-vhost|kill|freeze|thaw|restart|ctl DIR ... | cluster-config conf|advanced"
command=${1:?"$usage"}
case "$command" in -h | --help)
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 0
  ;;
esac

# A lost node must cost a fleet seconds, not the minute of Erlang's default tick: the nodes take
# a peer silent for net_ticktime (between 0.75 and 1.25 times it) for down, and its queues get
# leaders elsewhere. Shorter ticks on a loaded network take a slow peer for a lost one: the
# minority side then pauses (pause_minority) until the partition heals, rather than the cluster
# going on split. AMQP_NODE_NET_TICKTIME tries another tick (seconds).
net_ticktime=${AMQP_NODE_NET_TICKTIME:-8}
if [ "$command" = cluster-config ]; then
  [[ "$net_ticktime" =~ ^[1-9][0-9]{0,3}$ ]] || { echo "amqp-node: AMQP_NODE_NET_TICKTIME: seconds, 1-9999" >&2; exit 1; }
  case ${2:-} in
    conf) echo "cluster_partition_handling = pause_minority" ;;
    advanced) echo "[{kernel, [{net_ticktime, $net_ticktime}]}]." ;;
    *) echo "usage: $0 cluster-config conf|advanced" >&2; exit 2 ;;
  esac
  exit 0
fi
dir=${2:?"usage: $0 $command DIR ..."}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

die() {
  echo "amqp-node: $*" >&2
  exit 1
}

[ -x "$rabbit_bin/rabbitmq-server" ] || die "rabbitmq-server is not installed (scripts/install-deps.sh installs it)"

# Free ports below 45000, so that the command-line tools' own port (node's + 10000) stays valid.
free_ports() {
  python3 - "$1" <<'EOF'
import random, socket, sys
want, found = int(sys.argv[1]), []
while len(found) < want:
    port = random.randint(20000, 44999)
    if port in found:
        continue
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port)); found.append(port)
    except OSError:
        pass
    finally:
        s.close()
print(" ".join(map(str, found)))
EOF
}

node_env() {
  local n=$1
  local port_var="AMQP_PORT_$n" dist_var="DIST_PORT_$n"
  local base="$dir/node$n"
  export HOME="$dir/home"
  export ERL_EPMD_PORT="$EPMD_PORT" ERL_EPMD_ADDRESS=127.0.0.1
  export RABBITMQ_NODENAME="tamrisk$n@localhost"
  export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_NODE_PORT="${!port_var}"
  export RABBITMQ_DIST_PORT="${!dist_var}"
  export RABBITMQ_MNESIA_BASE="$base/mnesia" RABBITMQ_LOG_BASE="$base/log"
  export RABBITMQ_PID_FILE="$base/pid"
  export RABBITMQ_CONFIG_FILE="$base/rabbitmq.conf"
  export RABBITMQ_ADVANCED_CONFIG_FILE="$base/advanced.config"
  export RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins"
  export RABBITMQ_CONF_ENV_FILE="$dir/no-env.conf"  # not /etc/rabbitmq's
  # Two schedulers: a test node needs little, and must not crowd out the tests beside it.
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1} +S 2:2 +A 4"
  export RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
  export RABBITMQ_CTL_DIST_PORT_MIN=$((RABBITMQ_DIST_PORT + 10000))
  export RABBITMQ_CTL_DIST_PORT_MAX=$((RABBITMQ_DIST_PORT + 10010))
}

ctl() {
  local n=$1
  shift
  (node_env "$n" && "$rabbit_bin/rabbitmqctl" -q -n "$RABBITMQ_NODENAME" "$@")
}

launch_node() {
  local n=$1 base="$dir/node$1"
  mkdir -p "$base/mnesia" "$base/log"
  (
    node_env "$n"
    {
      printf 'listeners.tcp.1 = 127.0.0.1:%s\nloopback_users = none\n' "$RABBITMQ_NODE_PORT"
      bash "$0" cluster-config conf
    } > "$RABBITMQ_CONFIG_FILE"
    if [ -n "${TLS_DIR:-}" ]; then
      local tls_var="AMQPS_PORT_$n"
      printf '%s\n' "listeners.ssl.1 = 127.0.0.1:${!tls_var}" \
        "ssl_options.cacertfile = $TLS_DIR/ca.pem" "ssl_options.certfile = $TLS_DIR/server.pem" \
        "ssl_options.keyfile = $TLS_DIR/server.key" "ssl_options.verify = verify_none" \
        "ssl_options.fail_if_no_peer_cert = false" >> "$RABBITMQ_CONFIG_FILE"
    fi
    bash "$0" cluster-config advanced > "$RABBITMQ_ADVANCED_CONFIG_FILE"
    rm -f "$RABBITMQ_PID_FILE"
    setsid "$rabbit_bin/rabbitmq-server" > "$base/log/console.log" 2>&1 < /dev/null &
    echo $! > "$base/script.pid"
  )
}

await_node() {
  local n=$1 base="$dir/node$1"
  # The node writes its own process id once the VM runs; the script's is kept to reap it.
  ctl "$n" wait --timeout 120 "$base/pid" > /dev/null ||
    { tail -n 30 "$base/log/console.log" >&2; die "node $n did not start"; }
  ctl "$n" await_startup --timeout 120 > /dev/null || die "node $n did not finish starting"
}

# Several nodes boot side by side (each takes seconds), then each is awaited.
start_nodes() {
  local n
  for n in "$@"; do launch_node "$n"; done
  for n in "$@"; do await_node "$n"; done
}

load_env() {
  [ -f "$dir/env" ] || die "no node started in $dir"
  # shellcheck disable=SC1091
  . "$dir/env"
}

case "$command" in
  start)
    nodes=${3:-1}
    [ ! -f "$dir/env" ] || die "$dir already has nodes; stop them first"
    rm -rf "$dir"/node* "$dir/home"  # every run starts from empty nodes
    tls_dir=${AMQP_NODE_TLS_DIR:-}
    if [ -n "$tls_dir" ]; then
      tls_dir=$(cd "$tls_dir" && pwd)
      [[ "$tls_dir" =~ ^[A-Za-z0-9._/-]+$ ]] || die "AMQP_NODE_TLS_DIR: use a path of letters, digits and ._/-"
      for f in ca.pem server.pem server.key; do
        [ -r "$tls_dir/$f" ] || die "AMQP_NODE_TLS_DIR holds no readable $f"
      done
    fi
    read -r -a ports <<< "$(free_ports $((3 * nodes + 1)))"
    {
      echo "NODES=$nodes"
      echo "EPMD_PORT=${ports[0]}"
      for n in $(seq 1 "$nodes"); do
        echo "AMQP_PORT_$n=${ports[$((3 * n - 2))]}"
        echo "DIST_PORT_$n=${ports[$((3 * n - 1))]}"
        [ -z "$tls_dir" ] || echo "AMQPS_PORT_$n=${ports[$((3 * n))]}"
      done
      echo "AMQP_USER=tamrisk-test"
      [ -z "$tls_dir" ] || echo "TLS_DIR=$tls_dir"
    } > "$dir/env"
    mkdir -p "$dir/home"
    chmod 700 "$dir/home"
    echo '[].' > "$dir/enabled_plugins"
    (umask 077 && head -c 24 /dev/urandom | base64 | tr -d '/+=' > "$dir/password")
    load_env
    /usr/bin/epmd -port "$EPMD_PORT" -address 127.0.0.1 > "$dir/epmd.log" 2>&1 < /dev/null &
    echo $! > "$dir/epmd.pid"
    # A command-line tool that finds no port mapper starts one of its own as a daemon, which no
    # stop would end: the nodes start once this one answers.
    for _ in $(seq 1 100); do
      /usr/bin/epmd -port "$EPMD_PORT" -names > /dev/null 2>&1 && break
      sleep 0.1
    done
    # shellcheck disable=SC2046
    start_nodes $(seq 1 "$nodes")
    for n in $(seq 2 "$nodes"); do
      ctl "$n" stop_app > /dev/null
      ctl "$n" join_cluster "tamrisk1@localhost" > /dev/null
      ctl "$n" start_app > /dev/null
    done
    # The password goes to the tool on its standard input, not its command line.
    ctl 1 add_user "$AMQP_USER" < "$dir/password" > /dev/null
    echo "amqp-node: $nodes node(s) up in $dir (AMQP port(s):$(for n in $(seq 1 "$nodes"); do v="AMQP_PORT_$n"; printf ' %s' "${!v}"; done))"
    ;;
  stop)
    [ -f "$dir/env" ] || exit 0
    load_env
    # The pids are read before any is signalled: a stopping node removes its pid file.
    pids=()
    for n in $(seq 1 "$NODES"); do
      for f in "$dir/node$n/pid" "$dir/node$n/script.pid"; do
        pid=$(cat "$f" 2> /dev/null) && pids+=("$pid")
      done
    done
    # A frozen node would not see its SIGTERM.
    for pid in "${pids[@]}"; do kill -CONT "$pid" 2> /dev/null || true; done
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2> /dev/null || true; done
    for pid in "${pids[@]}"; do
      for _ in $(seq 1 300); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2> /dev/null || true
    done
    [ -f "$dir/epmd.pid" ] && kill -TERM "$(cat "$dir/epmd.pid")" 2> /dev/null || true
    # Whichever port mapper serves the nodes' port (ours, or one a tool started), now unused.
    /usr/bin/epmd -port "$EPMD_PORT" -kill > /dev/null 2>&1 || true
    rm -f "$dir/env"
    echo "amqp-node: stopped the nodes in $dir"
    ;;
  add-vhost)
    vhost=${3:?"usage: $0 add-vhost DIR VHOST"}
    [[ "$vhost" =~ ^[A-Za-z0-9._-]+$ ]] || die "invalid virtual host name '$vhost'"
    load_env
    # One call of the tool (each costs seconds) for the host and the user's rights on it.
    ctl 1 eval "rabbit_vhost:add(<<\"$vhost\">>, <<\"$AMQP_USER\">>),
      rabbit_auth_backend_internal:set_permissions(<<\"$AMQP_USER\">>, <<\"$vhost\">>,
        <<\".*\">>, <<\".*\">>, <<\".*\">>, <<\"$AMQP_USER\">>)." > /dev/null
    ;;
  kill)
    load_env
    n=${3:?"usage: $0 kill DIR N"}
    kill -KILL "$(cat "$dir/node$n/pid")"
    ;;
  freeze | thaw)
    load_env
    n=${3:?"usage: $0 $command DIR N"}
    if [ "$command" = freeze ]; then signal=STOP; else signal=CONT; fi
    kill -"$signal" "$(cat "$dir/node$n/pid")"
    ;;
  restart)
    load_env
    n=${3:?"usage: $0 restart DIR N"}
    start_nodes "$n"
    ;;
  ctl)
    load_env
    n=${3:?"usage: $0 ctl DIR N ARGS..."}
    shift 3
    ctl "$n" "$@"
    ;;
  *) die "unknown command '$command'" ;;
esac
