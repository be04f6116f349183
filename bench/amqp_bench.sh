#!/usr/bin/env bash
# The queuing layer's cost on a RabbitMQ broker: messages per second through
# examples/uuid-flow.json run by the flow host on a queue manager bound to a private broker node,
# on 1 and 4 instances at commit count 1 and 100, against amqp_reference_worker (the same job
# written by hand with the same client library: 1 and 4 connections, confirms awaited for each
# message or for batches of up to 100) on the same node and queues, and the flow host on the
# embedded store beside them. Every case gets the same persistent messages with the same body,
# queued before it starts, and is timed from its ready line until OUT1.Q holds them all. The
# cases of a round run interleaved; the summary gives median [min-max] over the rounds and the
# ratio flow host / reference worker at the same batching, and each process's processor time a
# message.
#
#   bench/amqp_bench.sh [BUILD_DIR]      (default build; builds the programs it needs)
# Environment: AMQP_BENCH_MESSAGES (10000 a case), AMQP_BENCH_ROUNDS (3).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/started_program.sh
. bench/started_program.sh
build=${1:-build}
messages=${AMQP_BENCH_MESSAGES:-10000}
rounds=${AMQP_BENCH_ROUNDS:-3}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMRISK_BENCH=ON > /dev/null
fi
cmake --build "$build" --target tamrisk tamrisk-broker tamrisk-qm flow_feed amqp_reference_worker \
  > /dev/null

qm=$build/queue/tamrisk-qm
host=$build/host/tamrisk-broker
feed=$build/tests/flow_feed
worker=$build/bench/amqp_reference_worker
work=$(mktemp -d /tmp/tamrisk-amqp-bench.XXXXXX)
nodes=$work/nodes
export TAMRISK_DATA_DIR=$work/data
export TAMRISK_PLUGIN_PATH=$build/node
cleanup() {
  [ -z "$started_pid" ] || kill -TERM "$started_pid" 2> /dev/null || true
  wait 2> /dev/null || true
  scripts/amqp-node.sh stop "$nodes" > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

scripts/amqp-node.sh start "$nodes" 1 > /dev/null
scripts/amqp-node.sh add-vhost "$nodes" bench
# shellcheck disable=SC1091
. "$nodes/env"
TAMRISK_AMQP_PASSWORD=$(cat "$nodes/password")
export TAMRISK_AMQP_PASSWORD
"$qm" create AMQP_QM --amqp "amqp://$AMQP_USER@127.0.0.1:$AMQP_PORT_1/bench" > /dev/null
"$qm" create LOCAL_QM > /dev/null
for manager in AMQP_QM LOCAL_QM; do
  for queue in OUT1.Q FAIL.Q BACKOUT.Q; do
    "$qm" define "$manager" "$queue" --max-depth 1000000 > /dev/null
  done
  "$qm" define "$manager" I1.Q --max-depth 1000000 --backout-queue BACKOUT.Q \
    --backout-threshold 3 > /dev/null
done

# One case: prints messages/s.
run_case() {  # flow|worker|local INSTANCES BATCH
  local manager=AMQP_QM seconds cpu ready
  [ "$1" != local ] || manager=LOCAL_QM
  "$qm" purge "$manager" I1.Q > /dev/null
  "$qm" purge "$manager" OUT1.Q > /dev/null
  "$feed" put "$manager" I1.Q "$messages" --persistent --batch 500
  case $1 in
    worker)
      start_program "$work/run.out" " running on " "$worker" I1.Q OUT1.Q --port "$AMQP_PORT_1" \
        --vhost bench --user "$AMQP_USER" --workers "$2" --batch "$3"
      ;;
    *)
      start_program "$work/run.out" " running on " "$host" run \
        "$(flow_with_commit_count "$work/flow-$manager-cc$3.json" "$3" "$manager")" \
        --instances "$2" --log "$work/host.log"
      ;;
  esac
  # Timed from the ready line by this shell's clock: a fast run may be over before the waiting
  # tool has started.
  ready=$EPOCHREALTIME
  "$feed" await "$manager" OUT1.Q "$messages" --timeout 600 > /dev/null
  seconds=$(awk -v a="$ready" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
  cpu=$(program_cpu)
  stop_program
  awk -v n="$messages" -v s="$seconds" -v c="$cpu" 'BEGIN { printf "%.0f %.1f\n", n / s, c * 1e6 / n }'
}

results=$work/results
echo "broker benchmark: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $messages" \
     "persistent messages a case, $rounds round(s), one private RabbitMQ node," \
     "$(rabbitmqctl version 2> /dev/null || dpkg-query -W -f='${Version}' rabbitmq-server)"
for round in $(seq 1 "$rounds"); do
  for instances in 1 4; do
    for batch in 1 100; do
      for kind in flow worker local; do
        read -r rate cpu <<< "$(run_case "$kind" "$instances" "$batch")"
        echo "$round $kind-$instances-$batch $rate" >> "$results"
        echo "$round cpu-$kind-$instances-$batch $cpu" >> "$results"
        printf "round %d  %-6s %d instance(s), batch %3d: %7d messages/s  %6.1f µs CPU a message\n" \
          "$round" "$kind" "$instances" "$batch" "$rate" "$cpu"
      done
    done
  done
done

# Median [min-max] of each case over the rounds, and of the ratio flow host / reference worker
# taken round by round (the two ran side by side, so the machine's drift cancels out).
awk '
  { v[$2] = v[$2] " " $3; rate[$1, $2] = $3; if ($1 > rounds) rounds = $1 }
  function median(key,   a, n, i, j, t) {
    n = split(v[key], a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    lo[key] = a[1]; hi[key] = a[n]
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function cell(key) { return sprintf("%6d [%6d-%6d]", median(key), lo[key], hi[key]) }
  END {
    print "summary (messages/s: median [min-max] over the rounds; flow/worker: the ratio round by round)"
    print "                          flow host (broker)     reference worker       flow host (embedded)   flow/worker"
    split("1-1 1-100 4-1 4-100", keys, " ")
    for (k = 1; k <= 4; k++) {
      split(keys[k], p, "-")
      ratios = ""
      for (r = 1; r <= rounds; r++)
        ratios = ratios " " sprintf("%.3f", rate[r, "flow-" keys[k]] / rate[r, "worker-" keys[k]])
      v["ratio-" keys[k]] = ratios
      flow = cell("flow-" keys[k]); worker = cell("worker-" keys[k]); local = cell("local-" keys[k])
      m = median("ratio-" keys[k])
      printf "  %d instance(s), batch %3d  %s  %s  %s  %.2f [%.2f-%.2f]\n", p[1], p[2], flow, worker, local,
        m, lo["ratio-" keys[k]], hi["ratio-" keys[k]]
    }
    print "CPU a message (µs, median): flow host (broker) / reference worker / flow host (embedded)"
    for (k = 1; k <= 4; k++) {
      split(keys[k], p, "-")
      printf "  %d instance(s), batch %3d  %6.1f / %6.1f / %6.1f\n", p[1], p[2], median("cpu-flow-" keys[k]),
        median("cpu-worker-" keys[k]), median("cpu-local-" keys[k])
    }
  }' "$results"
