#!/usr/bin/env bash
# The flow host of two builds side by side: for each case, in each round, the example flow's job
# on build A then on build B, each build with its own tools on a fresh store of its own (two
# versions need not share a store layout). Prints messages/s and the host's processor time a
# message for both, then per case median [min-max] over the rounds and the ratio B / A taken
# round by round.
#
#   bench/flow_pair_bench.sh BUILD_A BUILD_B
# Environment: FLOW_PAIR_ROUNDS (3), FLOW_PAIR_CASES ("INSTANCES COMMIT_COUNT DURABILITY
# MESSAGES" separated by commas; default the eight cases of bench/flow_bench.sh, 60,000 messages,
# 5,000 where `full` durability syncs every message). Each build needs tamrisk-broker, the
# plug-in, tamrisk-qm and flow_feed (configure it with -DBUILD_TESTING=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/started_program.sh
. bench/started_program.sh
[ $# -eq 2 ] || { sed -n '2,12p' "$0" >&2; exit 64; }
builds=("$1" "$2")
rounds=${FLOW_PAIR_ROUNDS:-3}
default_cases="1 1 normal 60000,4 1 normal 60000,1 100 normal 60000,4 100 normal 60000,1 1 full 5000,4 1 full 5000,1 100 full 60000,4 100 full 60000"
IFS=',' read -r -a cases <<< "${FLOW_PAIR_CASES:-$default_cases}"
for build in "${builds[@]}"; do
  for program in host/tamrisk-broker queue/tamrisk-qm tests/flow_feed; do
    [ -x "$build/$program" ] || { echo "flow_pair_bench.sh: $build/$program is missing" >&2; exit 1; }
  done
done
work=$(mktemp -d /tmp/tamrisk-flow-pair.XXXXXX)
cleanup() {
  [ -z "$started_pid" ] || kill -TERM "$started_pid" 2> /dev/null || true
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# One case on one build: prints "messages/s cpu-seconds".
run_case() {  # BUILD INSTANCES COMMIT_COUNT DURABILITY COUNT
  local build=$1 seconds cpu ready flow
  rm -rf "$work/data"
  export TAMRISK_DATA_DIR=$work/data TAMRISK_PLUGIN_PATH=$build/node
  "$build/queue/tamrisk-qm" create NT_QM > /dev/null
  for queue in OUT1.Q FAIL.Q BACKOUT.Q; do "$build/queue/tamrisk-qm" define NT_QM "$queue" --max-depth 1000000; done
  "$build/queue/tamrisk-qm" define NT_QM I1.Q --max-depth 1000000 --backout-queue BACKOUT.Q --backout-threshold 3
  flow=$(flow_with_commit_count "$work/flow.json" "$3")
  "$build/tests/flow_feed" put NT_QM I1.Q "$5" --persistent --batch 500
  start_program "$work/host.out" " running on " env TAMRISK_QUEUE_DURABILITY="$4" \
    "$build/host/tamrisk-broker" run "$flow" --instances "$2" --log "$work/host.log"
  ready=$EPOCHREALTIME
  "$build/tests/flow_feed" await NT_QM OUT1.Q "$5" --timeout 600 > /dev/null
  seconds=$(awk -v a="$ready" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
  cpu=$(program_cpu)
  stop_program
  awk -v n="$5" -v s="$seconds" -v c="$cpu" 'BEGIN { printf "%.0f %.3f\n", n / s, c }'
}

echo "flow pair benchmark: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), A=${builds[0]}, B=${builds[1]}, $rounds round(s)"
results=$work/results
: > "$results"
for round in $(seq 1 "$rounds"); do
  for c in "${cases[@]}"; do
    read -r instances unit durability count <<< "$c"
    read -r rate_a cpu_a <<< "$(run_case "${builds[0]}" "$instances" "$unit" "$durability" "$count")"
    read -r rate_b cpu_b <<< "$(run_case "${builds[1]}" "$instances" "$unit" "$durability" "$count")"
    echo "$instances-$unit-$durability $rate_a $cpu_a $rate_b $cpu_b $count" >> "$results"
    awk -v r="$round" -v k="$instances-$unit-$durability" -v ra="$rate_a" -v ca="$cpu_a" \
      -v rb="$rate_b" -v cb="$cpu_b" -v n="$count" -v l="$(cut -d' ' -f1 /proc/loadavg)" \
      'BEGIN { printf "round %d  %-14s A %7d msg/s %6.1f µs   B %7d msg/s %6.1f µs   load %s\n", r, k, ra, ca * 1e6 / n, rb, cb * 1e6 / n, l }'
  done
done
echo "summary (median [min-max] over the rounds; B / A round by round)"
python3 - "$results" << 'PY'
import statistics, sys
cases = {}
for line in open(sys.argv[1]):
    k, ra, ca, rb, cb, n = line.split()
    cases.setdefault(k, []).append((float(ra), float(ca) * 1e6 / float(n), float(rb), float(cb) * 1e6 / float(n)))
def spread(v):
    return "%.1fk [%.1f-%.1fk]" % (statistics.median(v) / 1e3, min(v) / 1e3, max(v) / 1e3)
for k, rows in cases.items():
    ratio = [r[2] / r[0] for r in rows]
    print("  %-14s A %s %.1f µs   B %s %.1f µs   B / A %.2f [%.2f-%.2f]" % (
        k, spread([r[0] for r in rows]), statistics.median(r[1] for r in rows),
        spread([r[2] for r in rows]), statistics.median(r[3] for r in rows),
        statistics.median(ratio), min(ratio), max(ratio)))
PY
