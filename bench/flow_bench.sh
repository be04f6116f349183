#!/usr/bin/env bash
# End-to-end figures for the flow host: messages per second through examples/uuid-flow.json
# (persistent messages, queued before the host starts, timed from the host's ready line until
# OUT1.Q holds them all) on 1, 2, 4 and 8 instances at commit count 1, on 1 and 4 instances at
# commit count 100, and with `full` durability at commit count 1 and 100 on 1 and 4 instances.
# Each case is followed, in the same round, by its peers: the same job written by hand with the
# same workers, unit size and durability, on the same disk and the same bodies. The summary gives,
# per case, median [min-max] over the rounds for the flow host and each peer, the best peer, the
# ratio flow host / best peer taken round by round, and the processor time a message (host, or
# worker + server). Then what serving metrics costs (1 instance, commit count 1, with `--metrics`
# and scraped every second, against without, interleaved); then the request/reply round trip
# through the running flow, in one process (flow_feed) and as the putget command (a new process
# each time).
#
# Peers: `sqlite` (bench/sqlite_raw: plain SQLite, one process, a thread and connection a
# worker, exclusive locking mode when alone, BEGIN IMMEDIATE, select the unit, insert the stamped
# bodies, delete the inputs, COMMIT)
# and `redis` (bench/redis_reference_worker on Redis Streams: XREADGROUP, then XADD + XACK + XDEL
# in one MULTI/EXEC a unit, on a private redis-server on loopback with its own port, password and
# data folder, append-only file synced every second for `normal` and at every write for `full`),
# and, when asked for, `rabbitmq` (bench/amqp_reference_worker on a private RabbitMQ node, as
# bench/amqp_bench.sh runs it: the node syncs what it confirms, so its `normal` and `full` are the
# same run).
#
#   bench/flow_bench.sh [BUILD_DIR]      (default build; builds the programs it needs)
# Environment: FLOW_BENCH_MESSAGES (60000: with fewer, a case at commit count 100 is over in a
# fraction of a second and times the host's start more than its steady rate),
# FLOW_BENCH_FULL_MESSAGES (5000: `full` durability at commit count 1, a sync a message, about a
# second each),
# FLOW_BENCH_ROUNDS (1: each round runs every case once, interleaved; with more, a summary gives
# min/median/max; 0 skips the cases), FLOW_BENCH_ROUNDTRIPS (2000), FLOW_BENCH_PUTGETS (200; 0 skips the round
# trips), FLOW_BENCH_METRICS_ROUNDS (5: pairs of runs with and without metrics; 0 skips them),
# FLOW_BENCH_HOST_BUILD (a build tree whose tamrisk-broker and plug-in are measured in place of
# BUILD_DIR's, to compare versions), FLOW_BENCH_CASES (a subset of the cases, "INSTANCES
# COMMIT_COUNT DURABILITY" separated by commas, e.g. "1 1 normal,4 1 normal"; the summary then
# shows only those), FLOW_BENCH_PEERS ("sqlite redis": the peers run beside each case, separated
# by spaces or commas, of sqlite, redis and rabbitmq; "none" runs none),
# FLOW_BENCH_RABBITMQ_MESSAGES (2000: the most the RabbitMQ peer gets a case; a sync a message
# makes it slow one message at a time), FLOW_BENCH_SYNCS (1000: the synced appends that
# measure the disk just before each case with `full` durability at commit count 1; 0 skips them).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/started_program.sh
. bench/started_program.sh
build=${1:-build}
messages=${FLOW_BENCH_MESSAGES:-60000}
full_messages=${FLOW_BENCH_FULL_MESSAGES:-5000}
rounds=${FLOW_BENCH_ROUNDS:-1}
roundtrips=${FLOW_BENCH_ROUNDTRIPS:-2000}
putgets=${FLOW_BENCH_PUTGETS:-200}
metrics_rounds=${FLOW_BENCH_METRICS_ROUNDS:-5}
host_build=${FLOW_BENCH_HOST_BUILD:-$build}
rabbitmq_messages=${FLOW_BENCH_RABBITMQ_MESSAGES:-2000}
syncs=${FLOW_BENCH_SYNCS:-1000}
peer_list=${FLOW_BENCH_PEERS:-sqlite redis}
read -r -a peers <<< "${peer_list//,/ }"
[ "${peers[*]}" != none ] || peers=()
for peer in "${peers[@]}"; do
  case $peer in
    sqlite | redis | rabbitmq) ;;
    *) echo "flow_bench.sh: unknown peer '$peer' in FLOW_BENCH_PEERS (sqlite, redis, rabbitmq or none)" >&2; exit 64 ;;
  esac
done
with_redis=""
[[ " ${peers[*]} " != *" redis "* ]] || with_redis=1
with_rabbitmq=""
[[ " ${peers[*]} " != *" rabbitmq "* ]] || with_rabbitmq=1

# The benchmarks may be left out of a build tree: this one needs them.
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMRISK_BENCH=ON > /dev/null
elif ! grep -q '^TAMRISK_BENCH:BOOL=ON$' "$build/CMakeCache.txt"; then
  cmake -S . -B "$build" -DTAMRISK_BENCH=ON > /dev/null
fi
targets=(tamrisk tamrisk-broker tamrisk-qm putget flow_feed sqlite_raw)
[ -z "$with_redis" ] || targets+=(redis_reference_worker)
[ -z "$with_rabbitmq" ] || targets+=(amqp_reference_worker)
cmake --build "$build" --target "${targets[@]}" > /dev/null

qm=$build/queue/tamrisk-qm
host=$host_build/host/tamrisk-broker
feed=$build/tests/flow_feed
putget=$build/client/putget
raw=$build/bench/sqlite_raw
redis_worker=$build/bench/redis_reference_worker
amqp_worker=$build/bench/amqp_reference_worker
work=$(mktemp -d /tmp/tamrisk-flow-bench.XXXXXX)
export TAMRISK_DATA_DIR=$work/data
export TAMRISK_PLUGIN_PATH=$host_build/node
scraper_pid=""
redis_pid=""
cleanup() {
  [ -z "$scraper_pid" ] || kill "$scraper_pid" 2> /dev/null || true
  [ -z "$started_pid" ] || kill -TERM "$started_pid" 2> /dev/null || true
  [ -z "$redis_pid" ] || kill -TERM "$redis_pid" 2> /dev/null || true
  wait 2> /dev/null || true
  [ -z "$with_rabbitmq" ] || scripts/amqp-node.sh stop "$work/nodes" > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
# An interrupted run stops its servers too: the signal becomes an exit, which runs cleanup.
trap 'exit 130' INT
trap 'exit 143' TERM

"$qm" create NT_QM > /dev/null
for queue in OUT1.Q FAIL.Q BACKOUT.Q; do "$qm" define NT_QM "$queue" --max-depth 1000000; done
"$qm" define NT_QM I1.Q --max-depth 1000000 --backout-queue BACKOUT.Q --backout-threshold 3

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A private redis-server for the Redis peer: loopback only, its own port, a random password (in
# files only this user can read and in the environment, never on a command line), its own data
# folder; an append-only file and no snapshots, as a user who keeps messages would run it.
if [ -n "$with_redis" ]; then
  command -v redis-server > /dev/null ||
    { echo "flow_bench.sh: redis-server is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
  mkdir -m 700 "$work/redis"
  redis_port=$(free_port)
  TAMRISK_REDIS_PASSWORD=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
  export TAMRISK_REDIS_PASSWORD REDISCLI_AUTH=$TAMRISK_REDIS_PASSWORD
  (
    umask 077
    printf '%s\n' "bind 127.0.0.1" "port $redis_port" "protected-mode yes" \
      "requirepass $TAMRISK_REDIS_PASSWORD" "dir $work/redis" "logfile $work/redis/redis.log" \
      "appendonly yes" "appendfsync everysec" 'save ""' > "$work/redis/redis.conf"
  )
  redis-server "$work/redis/redis.conf" > /dev/null 2>&1 &
  redis_pid=$!
  until redis-cli -p "$redis_port" ping 2> /dev/null | grep -q PONG; do
    kill -0 "$redis_pid" 2> /dev/null || { cat "$work/redis/redis.log" >&2; exit 1; }
    sleep 0.01
  done
fi
# A private RabbitMQ node for the RabbitMQ peer (scripts/amqp-node.sh), with a queue manager bound
# to it through which its input is put and its output counted.
if [ -n "$with_rabbitmq" ]; then
  scripts/amqp-node.sh start "$work/nodes" 1 > /dev/null
  scripts/amqp-node.sh add-vhost "$work/nodes" bench
  # shellcheck disable=SC1091
  . "$work/nodes/env"
  TAMRISK_AMQP_PASSWORD=$(cat "$work/nodes/password")
  export TAMRISK_AMQP_PASSWORD
  "$qm" create AMQP_QM --amqp "amqp://$AMQP_USER@127.0.0.1:$AMQP_PORT_1/bench" > /dev/null
  for queue in OUT1.Q FAIL.Q BACKOUT.Q; do "$qm" define AMQP_QM "$queue" --max-depth 1000000 > /dev/null; done
  "$qm" define AMQP_QM I1.Q --max-depth 1000000 --backout-queue BACKOUT.Q --backout-threshold 3 > /dev/null
fi
pid_cpu() {  # PID: its processor time so far, in seconds
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$1/stat"
}

redis() { redis-cli -p "$redis_port" "$@" > /dev/null; }

start_host() {  # FLOW INSTANCES [DURABILITY [HOST OPTIONS...]]
  local flow=$1 instances=$2 durability=${3:-normal}
  shift $(($# < 3 ? $# : 3))
  start_program "$work/host.out" " running on " env TAMRISK_QUEUE_DURABILITY="$durability" \
    "$host" run "$flow" --instances "$instances" --log "$work/host.log" "$@"
}

# Reads the metrics page once a second, as a collector would, until killed.
scrape_every_second() {  # PORT
  while sleep 1; do
    exec 3<> "/dev/tcp/127.0.0.1/$1" || continue
    printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
    cat <&3 > /dev/null
    exec 3<&-
  done
}

# One case: prints "messages/s cpu-seconds", timed from the host's ready line until the output
# queue holds every message (by this shell's clock: a fast host may be done before the waiting
# tool has started). METRICS_PORT set: the host serves metrics there, scraped every second.
run_case() {  # INSTANCES COMMIT_COUNT DURABILITY COUNT
  local flow seconds cpu ready
  local options=()
  [ -z "${METRICS_PORT:-}" ] || options=(--metrics "127.0.0.1:$METRICS_PORT")
  flow=$(flow_with_commit_count "$work/flow-cc$2.json" "$2")
  "$qm" purge NT_QM OUT1.Q > /dev/null
  "$feed" put NT_QM I1.Q "$4" --persistent --batch 500
  start_host "$flow" "$1" "$3" "${options[@]}"
  ready=$EPOCHREALTIME
  if [ -n "${METRICS_PORT:-}" ]; then
    scrape_every_second "$METRICS_PORT" &
    scraper_pid=$!
  fi
  "$feed" await NT_QM OUT1.Q "$4" --timeout 600 > /dev/null
  seconds=$(awk -v a="$ready" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
  cpu=$(program_cpu)
  if [ -n "$scraper_pid" ]; then
    kill "$scraper_pid"
    wait "$scraper_pid" 2> /dev/null || true
    scraper_pid=""
  fi
  stop_program
  awk -v n="$4" -v s="$seconds" -v c="$cpu" 'BEGIN { printf "%.0f %.3f\n", n / s, c }'
}

# The Redis peer on one case: the same count and bodies added to a fresh input stream, the worker
# started and timed from its ready line until the output stream holds them all; prints
# "messages/s cpu-seconds", the worker's and the server's processor time over the run.
run_redis_case() {  # WORKERS UNIT DURABILITY COUNT
  local seconds cpu ready server_before sync=everysec
  [ "$3" = normal ] || sync=always
  redis DEL I1 OUT1
  redis CONFIG SET appendfsync "$sync"
  "$redis_worker" --port "$redis_port" put I1 "$4"
  server_before=$(pid_cpu "$redis_pid")
  start_program "$work/redis-worker.out" " running on " \
    "$redis_worker" --port "$redis_port" run I1 OUT1 --workers "$1" --batch "$2"
  ready=$EPOCHREALTIME
  "$redis_worker" --port "$redis_port" await OUT1 "$4" --timeout 600
  seconds=$(awk -v a="$ready" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
  cpu=$(awk -v w="$(program_cpu)" -v a="$server_before" -v b="$(pid_cpu "$redis_pid")" 'BEGIN { printf "%.3f", w + b - a }')
  stop_program
  awk -v n="$4" -v s="$seconds" -v c="$cpu" 'BEGIN { printf "%.0f %.3f\n", n / s, c }'
}

# The RabbitMQ peer on one case, as amqp_bench.sh runs it: persistent messages with publisher
# confirms, acknowledged once a unit's publishes are confirmed. The node syncs what it confirms
# whatever the durability asked for, so `normal` and `full` are the same run for it.
run_rabbitmq_case() {  # WORKERS UNIT DURABILITY COUNT
  local seconds cpu ready server_before server
  server=$(cat "$work/nodes/node1/pid")
  "$qm" purge AMQP_QM I1.Q > /dev/null
  "$qm" purge AMQP_QM OUT1.Q > /dev/null
  "$feed" put AMQP_QM I1.Q "$4" --persistent --batch 500
  server_before=$(pid_cpu "$server")
  start_program "$work/amqp-worker.out" " running on " "$amqp_worker" I1.Q OUT1.Q \
    --port "$AMQP_PORT_1" --vhost bench --user "$AMQP_USER" --workers "$1" --batch "$2"
  ready=$EPOCHREALTIME
  "$feed" await AMQP_QM OUT1.Q "$4" --timeout 600 > /dev/null
  seconds=$(awk -v a="$ready" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
  cpu=$(awk -v w="$(program_cpu)" -v a="$server_before" -v b="$(pid_cpu "$server")" 'BEGIN { printf "%.3f", w + b - a }')
  stop_program
  awk -v n="$4" -v s="$seconds" -v c="$cpu" 'BEGIN { printf "%.0f %.3f\n", n / s, c }'
}

# The disk's rate of small appends each synced (O_DSYNC, as an append and fdatasync), in the
# folder the stores use: what bounds `full` durability one message at a time.
sync_rate() {
  local start
  start=$EPOCHREALTIME
  dd if=/dev/zero of="$work/sync-probe" bs=512 count="$syncs" oflag=dsync status=none
  awk -v n="$syncs" -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f\n", n / (b - a) }'
  rm -f "$work/sync-probe"
}

# A peer on one case: prints "messages/s cpu-seconds".
run_peer() {  # PEER WORKERS UNIT DURABILITY COUNT
  case $1 in
    sqlite)
      local rate cpu
      read -r rate _ cpu <<< "$("$raw" "$work" "$5" "$4" "$2" "$3")"
      echo "$rate $cpu"
      ;;
    redis) run_redis_case "$2" "$3" "$4" "$5" ;;
    rabbitmq) run_rabbitmq_case "$2" "$3" "$4" "$5" ;;
  esac
}

cases=("1 1 normal" "2 1 normal" "4 1 normal" "8 1 normal" "1 100 normal" "4 100 normal"
       "1 1 full" "1 100 full" "4 1 full" "4 100 full")
if [ -n "${FLOW_BENCH_CASES:-}" ]; then IFS=',' read -r -a cases <<< "$FLOW_BENCH_CASES"; fi
results=$work/results
echo "flow host benchmark: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)," \
     "$messages persistent messages a case ($full_messages where full durability syncs every message), $rounds round(s)," \
     "host from $host_build, queue store in $work, peers: ${peers[*]:-none}" \
     "$([ -z "$with_redis" ] || redis-server --version | cut -d' ' -f1-3)" \
     "$([ -z "$with_rabbitmq" ] || echo "RabbitMQ $(dpkg-query -W -f='${Version}' rabbitmq-server)")"
for round in $(seq 1 "$rounds"); do
  for c in "${cases[@]}"; do
    read -r instances cc durability <<< "$c"
    count=$messages
    [ "$durability" = normal ] || [ "$cc" -gt 1 ] || count=$full_messages
    # What bounds `full` one message at a time, measured just before: the disk drifts.
    if [ "$syncs" -gt 0 ] && [ "$durability" = full ] && [ "$cc" -eq 1 ]; then
      rate=$(sync_rate)
      echo "$round disk $instances-$cc-$durability $rate 0" >> "$results"
      printf "round %d  disk: %d appends of 512 bytes, each synced: %7d a second\n" "$round" "$syncs" "$rate"
    fi
    for kind in tamrisk "${peers[@]}"; do
      n=$count
      [ "$kind" != rabbitmq ] || [ "$n" -le "$rabbitmq_messages" ] || n=$rabbitmq_messages
      if [ "$kind" = tamrisk ]; then
        read -r rate cpu <<< "$(run_case "$instances" "$cc" "$durability" "$n")"
      else
        read -r rate cpu <<< "$(run_peer "$kind" "$instances" "$cc" "$durability" "$n")"
      fi
      cpu=$(awk -v c="$cpu" -v n="$n" 'BEGIN { printf "%.1f", c * 1e6 / n }')
      echo "$round $kind $instances-$cc-$durability $rate $cpu" >> "$results"
      printf "round %d  %-7s %d instance(s), commit count %3d, %-6s durability: %7d messages/s  (%.1f µs CPU a message)\n" \
        "$round" "$kind" "$instances" "$cc" "$durability" "$rate" "$cpu"
    done
  done
  echo "round $round done, load $(cut -d' ' -f1-3 /proc/loadavg)"
done

# The median (and range) of each case over the rounds, beside each peer's; the ratio flow host /
# best peer is taken round by round (they ran side by side, so the machine's drift cancels out),
# against whichever peer was fastest in that round.
[ "$rounds" -eq 0 ] || awk -v peers="${peers[*]}" -v cases="$(printf '%s,' "${cases[@]}")" '
  { key = $2 " " $3; v[key] = v[key] " " $4; cpu[key] = cpu[key] " " $5; rate[$1, $2, $3] = $4
    if ($1 > rounds) rounds = $1 }
  function sorted(list, a,   n, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n
  }
  function median(list,   a, n) {
    n = sorted(list, a)
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function range(list, format,   a, n) {
    n = sorted(list, a)
    return sprintf(format, a[1], a[n])
  }
  function k(x) { return sprintf("%.1fk", x / 1000) }
  function cell(list,   a, n) {
    n = sorted(list, a)
    return sprintf("%s [%s-%s]", k(median(list)), k(a[1]), k(a[n]))
  }
  END {
    np = split(peers, p, " ")
    nc = split(cases, c, ",")
    print "summary (messages/s: median [min-max] over the rounds; tamrisk / best: the ratio to the fastest peer, round by round)"
    header = sprintf("  %-14s %-20s", "case", "tamrisk")
    for (i = 1; i <= np; i++) header = header sprintf(" %-20s", p[i])
    if (np) header = header sprintf(" %-7s %s", "best", "tamrisk / best")
    print header
    for (j = 1; j <= nc; j++) {
      if (split(c[j], f, " ") < 3) continue
      name = f[1] "-" f[2] "-" f[3]
      if (!(("tamrisk " name) in v)) continue
      m[name] = median(v["tamrisk " name])
      line = sprintf("  %-14s %-20s", name, cell(v["tamrisk " name]))
      best = ""; bestrate = 0
      for (i = 1; i <= np; i++) {
        key = p[i] " " name
        if (!(key in v)) { line = line sprintf(" %-20s", "-"); continue }
        if (median(v[key]) > bestrate) { bestrate = median(v[key]); best = p[i] }
        line = line sprintf(" %-20s", cell(v[key]))
      }
      if (np) {
        ratios = ""
        for (r = 1; r <= rounds; r++) {
          top = 0
          for (i = 1; i <= np; i++) if (rate[r, p[i], name] + 0 > top) top = rate[r, p[i], name] + 0
          if (top > 0 && rate[r, "tamrisk", name] > 0) ratios = ratios " " rate[r, "tamrisk", name] / top
        }
        line = line sprintf(" %-7s %.2f [%s]", best, median(ratios), range(ratios, "%.2f-%.2f"))
      }
      print line
    }
    print "processor time a message (µs, median over the rounds; a peer with a server: worker + server)"
    for (j = 1; j <= nc; j++) {
      if (split(c[j], f, " ") < 3) continue
      name = f[1] "-" f[2] "-" f[3]
      if (!(("tamrisk " name) in v)) continue
      line = sprintf("  %-14s tamrisk %6.1f", name, median(cpu["tamrisk " name]))
      for (i = 1; i <= np; i++) if ((p[i] " " name) in v) line = line sprintf("   %s %6.1f", p[i], median(cpu[p[i] " " name]))
      print line
    }
    if (m["1-1-normal"] && m["2-1-normal"] && m["4-1-normal"] && m["8-1-normal"])
      printf "commit count 1:   4 instances / 1 = %.2f, 8 / 4 = %.2f, 2 / 1 = %.2f\n", m["4-1-normal"] / m["1-1-normal"], m["8-1-normal"] / m["4-1-normal"], m["2-1-normal"] / m["1-1-normal"]
    for (j = 1; j <= nc; j++) {
      if (split(c[j], f, " ") < 3) continue
      name = f[1] "-" f[2] "-" f[3]
      if (!(("disk " name) in v) || !(("tamrisk " name) in v)) continue
      ratios = ""
      for (r = 1; r <= rounds; r++)
        if (rate[r, "disk", name] > 0 && rate[r, "tamrisk", name] > 0) ratios = ratios " " rate[r, "tamrisk", name] / rate[r, "disk", name]
      printf "%s: the disk just before, appends each synced a second: %s; tamrisk / that rate (round by round): %.2f [%s]\n", name, cell(v["disk " name]), median(ratios), range(ratios, "%.2f-%.2f")
    }
    if (m["1-100-full"] && m["1-1-full"])
      printf "full durability:  commit count 100 / 1 (1 instance) = %.2f\n", m["1-100-full"] / m["1-1-full"]
    if (m["4-100-full"] && m["4-1-full"])
      printf "full durability:  commit count 100 / 1 (4 instances) = %.2f\n", m["4-100-full"] / m["4-1-full"]
  }' "$results"

# What serving metrics costs: pairs of runs without and with them, one after the other.
if [ "$metrics_rounds" -gt 0 ]; then
  port=$(free_port)
  for round in $(seq 1 "$metrics_rounds"); do
    for mode in off on; do
      [ "$mode" = on ] && export METRICS_PORT=$port || unset METRICS_PORT
      read -r rate cpu <<< "$(run_case 1 1 normal "$messages")"
      echo "$mode $rate $(awk -v c="$cpu" -v n="$messages" 'BEGIN { print c * 1e6 / n }')" >> "$work/metrics"
      printf "metrics %-3s round %d  1 instance, commit count 1: %7d messages/s  (%.1f µs CPU a message)\n" \
        "$mode" "$round" "$rate" "$(awk -v c="$cpu" -v n="$messages" 'BEGIN { print c * 1e6 / n }')"
    done
  done
  unset METRICS_PORT
  awk '
    { rate[$1] = rate[$1] " " $2; cpu[$1] = cpu[$1] " " $3 }
    function stats(list, out,   a, n, i, j, t) {
      n = split(list, a, " ")
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      out["min"] = a[1]; out["max"] = a[n]
      out["median"] = n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END {
      stats(rate["off"], off); stats(rate["on"], on); stats(cpu["off"], coff); stats(cpu["on"], con)
      printf "metrics off: %7d messages/s median [%d-%d], %.1f µs CPU a message median\n", off["median"], off["min"], off["max"], coff["median"]
      printf "metrics on:  %7d messages/s median [%d-%d], %.1f µs CPU a message median\n", on["median"], on["min"], on["max"], con["median"]
      printf "metrics cost: rate %+.1f%%, CPU a message %+.1f%% (medians, on against off)\n", (on["median"] / off["median"] - 1) * 100, (con["median"] / coff["median"] - 1) * 100
    }' "$work/metrics"
fi

[ "$putgets" -gt 0 ] || exit 0
"$qm" purge NT_QM OUT1.Q > /dev/null
start_host examples/uuid-flow.json 1
echo -n "round trip  in one process, persistent:  "
"$feed" roundtrip NT_QM I1.Q OUT1.Q "$roundtrips" --persistent
# putget as a user runs it: a new process, a connection, a put and a waiting get. Timed by the
# shell's own clock (no process of its own); /bin/true timed the same way shows what starting any
# process costs on this machine.
percentiles() {
  sort -n | awk -v what="$1" '{ v[NR] = $1 } END {
    printf "%-40s p50 %6d us p90 %6d us p99 %6d us max %6d us\n", what " (" NR " runs):",
           v[int(NR * 0.5) + 1], v[int(NR * 0.9) + 1], v[int(NR * 0.99) + 1], v[NR] }'
}
time_runs() {
  for _ in $(seq 1 "$putgets"); do
    start=$EPOCHREALTIME
    "$@" > /dev/null 2>&1
    end=$EPOCHREALTIME
    echo $(( ${end/./} - ${start/./} ))
  done
}
time_runs "$putget" | percentiles "round trip  putget command"
time_runs /bin/true | percentiles "process start alone (/bin/true)"
stop_program
