# shellcheck shell=bash
# What the benchmark scripts share (sourced, not run): the example flow with its input node's
# commit count set, and a program started in the background, waited for until it is ready,
# measured and stopped.

# Writes examples/uuid-flow.json to PATH with the input node's commit count (left at its
# default for 1) and, when given, another queue manager; prints PATH.
flow_with_commit_count() {  # PATH COMMIT_COUNT [QUEUE_MANAGER]
  python3 -c '
import json, sys
flow = json.load(open("examples/uuid-flow.json"))
if len(sys.argv) > 3:
    flow["queueManager"] = sys.argv[3]
if sys.argv[2] != "1":
    flow["nodes"][0]["attributes"]["commitCount"] = int(sys.argv[2])
json.dump(flow, open(sys.argv[1], "w"))' "$@"
  echo "$1"
}

started_pid=""
# Starts COMMAND in the background, its output in OUTPUT, and returns once READY_TEXT is there;
# a command that ends first fails the script with its output.
start_program() {  # OUTPUT READY_TEXT COMMAND...
  local output=$1 ready=$2
  shift 2
  "$@" > "$output" 2>&1 &
  started_pid=$!
  until grep -q "$ready" "$output"; do
    kill -0 "$started_pid" 2> /dev/null || { cat "$output" >&2; exit 1; }
    sleep 0.001
  done
}
stop_program() {
  kill -TERM "$started_pid"
  wait "$started_pid"
  started_pid=""
}
# The started program's processor time so far (user + system), in seconds: a figure that a
# disk's latency leaves alone.
program_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$started_pid/stat"
}
