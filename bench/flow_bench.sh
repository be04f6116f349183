#!/usr/bin/env bash
# End-to-end figures for the flow host: messages per second through examples/uuid-flow.json
# (persistent messages, queued before the host starts, timed from the host's ready line until
# OUT1.Q holds them all) on 1, 2, 4 and 8 instances at commit count 1, on 1 and 4 instances at
# commit count 100, and with `full` durability at commit count 1 and 100 on 1 and 4 instances;
# beside them plain SQLite's rate on the same disk (one insert+delete transaction per message);
# then what serving metrics costs (1 instance, commit count 1, with `--metrics` and scraped
# every second, against without, interleaved); then the request/reply round trip through the
# running flow, in one process (flow_feed) and as the putget command (a new process each time).
#
#   bench/flow_bench.sh [BUILD_DIR]      (default build; builds the programs it needs)
# Environment: FLOW_BENCH_MESSAGES (60000: with fewer, a case at commit count 100 is over in a
# fraction of a second and times the host's start more than its steady rate),
# FLOW_BENCH_FULL_MESSAGES (5000: `full` durability at commit count 1 and plain SQLite's `full`,
# a sync a message, about a second each),
# FLOW_BENCH_ROUNDS (1: each round runs every case once, interleaved; with more, a summary gives
# min/median/max; 0 skips the cases), FLOW_BENCH_ROUNDTRIPS (2000), FLOW_BENCH_PUTGETS (200; 0 skips the round
# trips), FLOW_BENCH_METRICS_ROUNDS (5: pairs of runs with and without metrics; 0 skips them),
# FLOW_BENCH_HOST_BUILD (a build tree whose tamrisk-broker and plug-in are measured in place of
# BUILD_DIR's, to compare versions), FLOW_BENCH_CASES (a subset of the cases, "INSTANCES
# COMMIT_COUNT DURABILITY" separated by commas, e.g. "1 1 normal,4 1 normal"; the summary then
# shows only those).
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

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMRISK_BENCH=ON > /dev/null
fi
cmake --build "$build" --target tamrisk tamrisk-broker tamrisk-qm putget flow_feed sqlite_raw > /dev/null

qm=$build/queue/tamrisk-qm
host=$host_build/host/tamrisk-broker
feed=$build/tests/flow_feed
putget=$build/client/putget
raw=$build/bench/sqlite_raw
work=$(mktemp -d /tmp/tamrisk-flow-bench.XXXXXX)
export TAMRISK_DATA_DIR=$work/data
export TAMRISK_PLUGIN_PATH=$host_build/node
scraper_pid=""
cleanup() {
  [ -z "$scraper_pid" ] || kill "$scraper_pid" 2> /dev/null || true
  [ -z "$started_pid" ] || kill -TERM "$started_pid" 2> /dev/null || true
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$qm" create NT_QM > /dev/null
for queue in OUT1.Q FAIL.Q BACKOUT.Q; do "$qm" define NT_QM "$queue" --max-depth 1000000; done
"$qm" define NT_QM I1.Q --max-depth 1000000 --backout-queue BACKOUT.Q --backout-threshold 3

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

cases=("1 1 normal" "2 1 normal" "4 1 normal" "8 1 normal" "1 100 normal" "4 100 normal"
       "1 1 full" "1 100 full" "4 1 full" "4 100 full")
if [ -n "${FLOW_BENCH_CASES:-}" ]; then IFS=',' read -r -a cases <<< "$FLOW_BENCH_CASES"; fi
results=$work/results
echo "flow host benchmark: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)," \
     "$messages persistent messages a case ($full_messages where full durability syncs every message), $rounds round(s)," \
     "host from $host_build, queue store in $work"
for round in $(seq 1 "$rounds"); do
  for c in "${cases[@]}"; do
    read -r instances cc durability <<< "$c"
    count=$messages
    [ "$durability" = normal ] || [ "$cc" -gt 1 ] || count=$full_messages
    read -r rate cpu <<< "$(run_case "$instances" "$cc" "$durability" "$count")"
    echo "$instances-$cc-$durability $rate" >> "$results"
    printf "round %d  %d instance(s), commit count %3d, %-6s durability: %7d messages/s  (%.1f µs CPU a message)\n" \
      "$round" "$instances" "$cc" "$durability" "$rate" "$(awk -v c="$cpu" -v n="$count" 'BEGIN { print c * 1e6 / n }')"
  done
  for durability in normal full; do
    count=$messages
    [ "$durability" = normal ] || count=$full_messages
    read -r rate _ <<< "$("$raw" "$work" "$count" "$durability")"
    echo "raw-$durability $rate" >> "$results"
    printf "round %d  plain SQLite, one insert+delete transaction a message, %-6s: %7d messages/s\n" \
      "$round" "$durability" "$rate"
  done
done

# The median (and range) of each case over the rounds, and the ratios the figures are read by.
[ "$rounds" -eq 0 ] || awk '
  { v[$1] = v[$1] " " $2 }
  function median(key,   a, n, i, j, t) {
    n = split(v[key], a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    lo[key] = a[1]; hi[key] = a[n]
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  END {
    n = split("1-1-normal 2-1-normal 4-1-normal 8-1-normal 1-100-normal 4-100-normal 1-1-full 1-100-full 4-1-full 4-100-full raw-normal raw-full", keys, " ")
    print "summary (messages/s: median [min-max] over the rounds)"
    for (k = 1; k <= n; k++) if (keys[k] in v) { m[keys[k]] = median(keys[k]); printf "  %-14s %7d [%d-%d]\n", keys[k], m[keys[k]], lo[keys[k]], hi[keys[k]] }
    if (m["1-1-normal"] && m["2-1-normal"] && m["4-1-normal"] && m["8-1-normal"])
      printf "  commit count 1:   4 instances / 1 = %.2f, 8 / 4 = %.2f, 2 / 1 = %.2f\n", m["4-1-normal"] / m["1-1-normal"], m["8-1-normal"] / m["4-1-normal"], m["2-1-normal"] / m["1-1-normal"]
    if (m["4-100-normal"] && m["raw-normal"])
      printf "  commit count 100: 4 instances / plain SQLite = %.2f\n", m["4-100-normal"] / m["raw-normal"]
    if (m["1-100-full"] && m["1-1-full"])
      printf "  full durability:  commit count 100 / 1 (1 instance) = %.2f\n", m["1-100-full"] / m["1-1-full"]
    if (m["4-100-full"] && m["4-1-full"])
      printf "  full durability:  commit count 100 / 1 (4 instances) = %.2f\n", m["4-100-full"] / m["4-1-full"]
  }' "$results"

# What serving metrics costs: pairs of runs without and with them, one after the other.
if [ "$metrics_rounds" -gt 0 ]; then
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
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
