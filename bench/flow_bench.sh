#!/usr/bin/env bash
# End-to-end figures for the flow host: messages per second through examples/uuid-flow.json on 1
# and 4 instances (persistent messages, queued before the host starts, timed from the host's
# ready line until OUT1.Q holds them all), and the request/reply round trip through the running
# flow, measured in one process (flow_feed) and as the putget command (a new process each time).
#
#   bench/flow_bench.sh [BUILD_DIR]      (default build; builds the programs it needs)
# Environment: FLOW_BENCH_MESSAGES (20000), FLOW_BENCH_ROUNDTRIPS (2000), FLOW_BENCH_PUTGETS (200).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
messages=${FLOW_BENCH_MESSAGES:-20000}
roundtrips=${FLOW_BENCH_ROUNDTRIPS:-2000}
putgets=${FLOW_BENCH_PUTGETS:-200}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
fi
cmake --build "$build" --target tamrisk tamrisk-broker tamrisk-qm putget flow_feed > /dev/null

qm=$build/queue/tamrisk-qm
host=$build/host/tamrisk-broker
feed=$build/tests/flow_feed
putget=$build/client/putget
work=$(mktemp -d /tmp/tamrisk-flow-bench.XXXXXX)
export TAMRISK_DATA_DIR=$work/data
export TAMRISK_PLUGIN_PATH=$build/node
host_pid=""
cleanup() {
  [ -z "$host_pid" ] || kill -TERM "$host_pid" 2> /dev/null || true
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$qm" create NT_QM > /dev/null
for queue in OUT1.Q FAIL.Q BACKOUT.Q; do "$qm" define NT_QM "$queue" --max-depth 1000000; done
"$qm" define NT_QM I1.Q --max-depth 1000000 --backout-queue BACKOUT.Q --backout-threshold 3

start_host() {
  "$host" run examples/uuid-flow.json --instances "$1" --log "$work/host.log" > "$work/host.out" 2>&1 &
  host_pid=$!
  until grep -q " running on " "$work/host.out"; do
    kill -0 "$host_pid" 2> /dev/null || { cat "$work/host.out" >&2; exit 1; }
    sleep 0.01
  done
}
stop_host() {
  kill -TERM "$host_pid"
  wait "$host_pid"
  host_pid=""
}

echo "flow host benchmark: $(nproc) CPUs, $messages persistent messages per run, queue store in $work"
for instances in 1 4; do
  "$qm" purge NT_QM OUT1.Q > /dev/null
  "$feed" put NT_QM I1.Q "$messages" --persistent --batch 500
  start_host "$instances"
  seconds=$("$feed" await NT_QM OUT1.Q "$messages" --timeout 600)
  stop_host
  awk -v n="$messages" -v s="$seconds" -v i="$instances" \
    'BEGIN { printf "throughput  %d instance(s): %8.0f messages/s (%d in %.2f s)\n", i, n / s, n, s }'
done

"$qm" purge NT_QM OUT1.Q > /dev/null
start_host 1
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
stop_host
