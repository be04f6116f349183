#!/usr/bin/env bash
# The main job in one command: installs what is missing, builds, makes queue manager NT_QM with
# the flows' queues, runs the UUID flow (examples/uuid-flow.json) and sends a request through it
# with putget, then does the same with the CorrelId flow (examples/correlid-flow.json), which
# stamps the UUID's bytes into the CorrelId of a BLOB message.
#
# Environment: TAMRISK_BUILD_DIR (default build), TAMRISK_DEMO_DATA_DIR (default
# <build>/demo-data, emptied on every run so your own queue managers are never touched),
# TAMRISK_DEMO_SKIP_BUILD=1 to use an existing build as it is, TAMRISK_DEMO_TIMEOUT (seconds putget
# waits for a reply, default 30), TAMRISK_DEMO_BIN_DIR to run installed programs from that folder
# instead (no build; the host finds the plug-in in its installed folder).
#
# When a step fails, the script shows why: the errors and warnings the flow host logged.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TAMRISK_BUILD_DIR:-build}
bin=${TAMRISK_DEMO_BIN_DIR:-}
if [ -z "$bin" ] && [ "${TAMRISK_DEMO_SKIP_BUILD:-0}" != 1 ]; then
  scripts/install-deps.sh
  echo "== build ($build)"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
  cmake --build "$build" --target tamrisk tamrisk-broker tamrisk-qm putget
fi

if [ -n "$bin" ]; then
  qm=$bin/tamrisk-qm host=$bin/tamrisk-broker putget=$bin/putget plugin=$host
else
  qm=$build/queue/tamrisk-qm host=$build/host/tamrisk-broker putget=$build/client/putget
  plugin=$build/node/libtamrisk.so
fi
for program in "$qm" "$host" "$putget" "$plugin"; do
  [ -e "$program" ] || { echo "demo: $program is missing; build first" >&2; exit 1; }
done

data=${TAMRISK_DEMO_DATA_DIR:-$build/demo-data}
# Start clean, but only ever empty a folder this script made (it leaves a marker in it).
if [ -d "$data" ] && [ -n "$(ls -A "$data")" ] && [ ! -e "$data/.tamrisk-demo" ]; then
  echo "demo: $data exists and is not a demo data folder; choose another TAMRISK_DEMO_DATA_DIR" >&2
  exit 1
fi
rm -rf "$data"
mkdir -p "$data"
touch "$data/.tamrisk-demo"
export TAMRISK_DATA_DIR=$data
# The flows name the plug-in by its bare file name; the host looks for it here (installed
# programs find it in their own plug-in folder).
[ -n "$bin" ] || export TAMRISK_PLUGIN_PATH=$build/node

echo "== queue manager NT_QM in $data"
"$qm" create NT_QM
for queue in OUT1.Q FAIL.Q BACKOUT.Q OUT2.Q; do "$qm" define NT_QM "$queue"; done
# A message that fails three times moves to BACKOUT.Q instead of being retried for ever.
for queue in I1.Q I2.Q; do
  "$qm" define NT_QM "$queue" --backout-queue BACKOUT.Q --backout-threshold 3
done

host_pid=""
stop_host() {
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2> /dev/null; then
    kill -TERM "$host_pid"
    local status=0
    wait "$host_pid" || status=$?
    host_pid=""
    return $status
  fi
}
trap stop_host EXIT

# explain NAME WHAT: says what failed and shows the cause from the flow host's log (its errors and
# warnings), or its own output when it logged none; then exits.
explain() {
  local name=$1 what=$2 causes
  {
    echo "demo: $what"
    causes=$(grep -E '^[0-9-]+T[0-9:.]+Z (ERROR|WARNING) |"level": *"(ERROR|WARNING)"' \
      "$data/$name.log" 2> /dev/null | tail -n 20 || true)
    if [ -n "$causes" ]; then
      echo "demo: the flow host logged (last errors and warnings, from $data/$name.log):"
      printf '%s\n' "$causes" | sed 's/^/  /'
    else
      echo "demo: the flow host logged no error; its output ($data/$name.out):"
      tail -n 20 "$data/$name.out" 2> /dev/null | sed 's/^/  /'
    fi
  } >&2
  exit 1
}

# run_flow FLOW PUT_QUEUE GET_QUEUE: starts the host, waits until it reads its queue, sends one
# request with putget and stops the host with SIGTERM.
run_flow() {
  local flow=$1 put_queue=$2 get_queue=$3 name
  name=$(basename "$flow" .json)
  echo
  echo "== $flow: tamrisk-broker run $flow (log in $data/$name.log)"
  "$host" run "$flow" --log "$data/$name.log" > "$data/$name.out" 2>&1 &
  host_pid=$!
  for _ in $(seq 1 300); do
    grep -q " running on " "$data/$name.out" && break
    kill -0 "$host_pid" 2> /dev/null || explain "$name" "the flow host stopped before it ran"
    sleep 0.1
  done
  grep -q " running on " "$data/$name.out" || explain "$name" "the flow host did not start in 30 s"
  cat "$data/$name.out"
  echo "== putget NT_QM $put_queue $get_queue"
  # putget writes its progress to standard output and the reply to standard error; shown in
  # that order, which is the order it writes them.
  local status=0
  local wait=${TAMRISK_DEMO_TIMEOUT:-30}
  timeout "$wait" "$putget" NT_QM "$put_queue" "$get_queue" > "$data/$name.putget" \
    2> "$data/$name.putget.err" || status=$?
  cat "$data/$name.putget.err" >> "$data/$name.putget"
  cat "$data/$name.putget"
  if [ $status -eq 124 ]; then
    explain "$name" "no reply on $get_queue within $wait s (putget stopped)"
  elif [ $status -ne 0 ]; then
    explain "$name" "putget ended with status $status"
  fi
  local host_status=0
  stop_host || host_status=$?
  [ $host_status -eq 0 ] || explain "$name" "the flow host ended with status $host_status"
  tail -n 1 "$data/$name.out"
}

run_flow examples/uuid-flow.json I1.Q OUT1.Q
run_flow examples/correlid-flow.json I2.Q OUT2.Q

# The CorrelId flow's reply carries the UUID's 16 bytes followed by 8 zero bytes.
correl=$(sed -n 's/^Modified CorrelId value is: 0x//p' "$data/correlid-flow.putget")
echo
echo "CorrelId 0x$correl holds the UUID ${correl:0:8}-${correl:8:4}-${correl:12:4}-${correl:16:4}-${correl:20:12}"
