#!/usr/bin/env bash
# Bulk puts on a broker-bound manager: `tamrisk-qm put QMGR PUT.Q message --count N` against
# amqp_reference_publisher (the same persistent messages with the same client library, confirms
# awaited in batches of 100, as `put --count` commits them), on one private node. The two run in
# turn, each timed as a whole process from start to exit; the summary gives the medians and the
# ratio reference time / tamrisk-qm time taken pair by pair (above 1: tamrisk-qm is faster).
#
#   bench/amqp_put_bench.sh [BUILD_DIR]   (default build; builds the programs it needs)
# Environment: AMQP_PUT_BENCH_MESSAGES (10000), AMQP_PUT_BENCH_PAIRS (11).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
messages=${AMQP_PUT_BENCH_MESSAGES:-10000}
pairs=${AMQP_PUT_BENCH_PAIRS:-11}
case "$messages$pairs" in *[!0-9]*) echo "amqp_put_bench: counts are numbers" >&2; exit 2 ;; esac

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMRISK_BENCH=ON > /dev/null
fi
cmake --build "$build" --target tamrisk-qm amqp_reference_publisher > /dev/null

qm=$build/queue/tamrisk-qm
publisher=$build/bench/amqp_reference_publisher
work=$(mktemp -d /tmp/tamrisk-amqp-put-bench.XXXXXX)
nodes=$work/nodes
export TAMRISK_DATA_DIR=$work/data
cleanup() {
  scripts/amqp-node.sh stop "$nodes" > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

scripts/amqp-node.sh start "$nodes" 1 > /dev/null
scripts/amqp-node.sh add-vhost "$nodes" bench
# shellcheck disable=SC1091
. "$nodes/env"
TAMRISK_AMQP_PASSWORD=$(cat "$nodes/password")
export TAMRISK_AMQP_PASSWORD
"$qm" create BENCH --amqp "amqp://$AMQP_USER@127.0.0.1:$AMQP_PORT_1/bench" > /dev/null
"$qm" define BENCH PUT.Q --max-depth 1000000 > /dev/null

timed() {  # prints the seconds the command took
  local began=$EPOCHREALTIME
  "$@" > /dev/null
  awk -v a="$began" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f\n", b - a }'
}

echo "put benchmark: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $messages" \
     "persistent messages a run, $pairs pairs, one private RabbitMQ node"
results=$work/results
for pair in $(seq 1 "$pairs"); do
  "$qm" purge BENCH PUT.Q > /dev/null
  qm_s=$(timed "$qm" put BENCH PUT.Q message --count "$messages")
  "$qm" purge BENCH PUT.Q > /dev/null
  ref_s=$(timed "$publisher" --port "$AMQP_PORT_1" --vhost bench --user "$AMQP_USER" \
    --queue PUT.Q --body message --count "$messages" --batch 100)
  echo "$qm_s $ref_s" >> "$results"
  printf "pair %2d  tamrisk-qm put %6.3f s  reference publisher %6.3f s  ratio %.2f\n" \
    "$pair" "$qm_s" "$ref_s" "$(awk -v q="$qm_s" -v r="$ref_s" 'BEGIN { print r / q }')"
done
awk -v n="$messages" '
  function median(a, k,   i, j, t) {
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
  }
  { q[NR] = $1; r[NR] = $2; ratio[NR] = $2 / $1 }
  END {
    mq = median(q, NR); mr = median(r, NR); mratio = median(ratio, NR)
    printf "summary: tamrisk-qm put %.3f s (%.0f messages/s), reference publisher %.3f s (%.0f messages/s),", mq, n / mq, mr, n / mr
    printf " ratio (reference time / tamrisk-qm time) median %.2f [%.2f-%.2f]\n", mratio, ratio[1], ratio[NR]
  }' "$results"
