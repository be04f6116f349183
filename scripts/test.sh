#!/usr/bin/env bash
# Runs every test: the normal build, then the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the concurrency tests under ThreadSanitizer, then the fuzz
# targets, clang's lock analysis of the queuing library, and the Debian package. Every stage runs even when an earlier one failed; the last line is the count over all of
# them, "N passed, N failed", and the exit status is non-zero when anything failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

usage() {
  cat <<'EOF'
Usage: scripts/test.sh [--quick] [--help]

Builds and runs the tests. Without options: the normal build's tests, the same tests under
AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, and
the fuzz targets for a fixed number of runs (TAMRISK_FUZZ_RUNS, default 20000), clang's
thread-safety analysis of the queuing library's locks, and the Debian package (built from a
user's build, checked by lintian, the demonstration run from its files). Every stage runs even
when one before it failed.

  --quick   only the normal build (build/) and its tests: for development
  --help    this text

Opt-in stages, set in the environment:
  TAMRISK_TEST_CLUSTER=1   also run the RabbitMQ cluster and fleet tests (amqp_cluster_kill,
                           amqp_fleet: several minutes each; the fleet test needs root)

The last line is "N passed, N failed" summed over every stage (a build that fails counts as one
failed test of its stage, a fuzz target as one test); the exit status is 1 when anything failed.
EOF
}

quick=""
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --help | -h)
      usage
      exit 0
      ;;
    *)
      echo "scripts/test.sh: unknown option '$arg'" >&2
      usage >&2
      exit 2
      ;;
  esac
done

scripts/install-deps.sh || exit 1
jobs=$(nproc)
passed=0
failed=0
failed_stages=()

# A stage that could not run its tests (its build failed) counts as one failure.
stage_failed() {
  failed=$((failed + 1))
  failed_stages+=("$1")
}

# build_stage NAME BUILD_DIR TARGET [cmake configure options...]: configures and builds; false
# (and one failure counted) when either step fails.
build_stage() {
  local name=$1 dir=$2 target=$3
  shift 3
  echo "== build ($name)"
  if ! cmake -S . -B "$dir" -G Ninja -DTAMRISK_WERROR=ON "$@" > /dev/null ||
    ! cmake --build "$dir" -j "$jobs" --target "$target"; then
    echo "-- build ($name) FAILED: its tests are not run"
    stage_failed "build ($name)"
    return 1
  fi
}

# ctest_stage NAME [ctest options...]: runs ctest and adds its summary to the counts. A ctest that
# fails without a summary line (no tests found, a crash) counts as one failure.
ctest_stage() {
  local name=$1
  shift
  echo "== tests ($name)"
  local log status summary
  log=$(mktemp)
  ctest --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  summary=$(grep -Eo "[0-9]+ tests failed out of [0-9]+" "$log" | tail -n 1)
  rm -f "$log"
  if [ -z "$summary" ]; then
    echo "-- tests ($name): no ctest summary (status $status)"
    stage_failed "tests ($name)"
    return
  fi
  local stage_failed_count stage_total
  read -r stage_failed_count _ _ _ _ stage_total <<< "$summary"
  passed=$((passed + stage_total - stage_failed_count))
  failed=$((failed + stage_failed_count))
  if [ "$stage_failed_count" -gt 0 ] || [ "$status" -ne 0 ]; then
    failed_stages+=("tests ($name)")
    # ctest failed with every test passed (a fixture's cleanup, say): still a failure.
    [ "$stage_failed_count" -gt 0 ] || failed=$((failed + 1))
  fi
}

# The cluster and fleet tests are opt-in: they take minutes on a small machine.
cluster_exclude=(-E '^(amqp_cluster_kill|amqp_fleet)$')
[ "${TAMRISK_TEST_CLUSTER:-}" != 1 ] || cluster_exclude=()

# pass_or_fail NAME COMMAND...: a stage that is one check: one passed or one failed test.
pass_or_fail() {
  local name=$1
  shift
  echo "== $name"
  if "$@"; then passed=$((passed + 1)); else stage_failed "$name"; fi
}

if build_stage "RelWithDebInfo" build all -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DTAMRISK_BENCH=ON; then
  ctest_stage "RelWithDebInfo" --test-dir build "${cluster_exclude[@]}"
fi

if [ -z "$quick" ]; then
  if build_stage "address + undefined sanitizers" build-asan all -DCMAKE_BUILD_TYPE=Debug \
    -DTAMRISK_SANITIZE=ON -DBUILD_TESTING=ON -DTAMRISK_BENCH=OFF; then
    ASAN_OPTIONS=detect_leaks=1 ctest_stage "address + undefined sanitizers" \
      --test-dir build-asan -LE no_sanitizer
  fi

  if build_stage "thread sanitizer, concurrency tests only" build-tsan concurrency_tests \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMRISK_TSAN=ON -DBUILD_TESTING=ON -DTAMRISK_BENCH=OFF; then
    ctest_stage "thread sanitizer" --test-dir build-tsan -L concurrency
  fi

  if build_stage "fuzz targets: clang, libFuzzer + AddressSanitizer" build-fuzz fuzz_targets \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTAMRISK_FUZZ=ON -DBUILD_TESTING=ON -DTAMRISK_BENCH=OFF; then
    fuzz_runs=${TAMRISK_FUZZ_RUNS:-20000}
    for target in fuzz_serialised_block fuzz_serialised_xml fuzz_xml_on_demand; do
      echo "-- $target: $fuzz_runs runs"
      if "build-fuzz/utilities/$target" -runs="$fuzz_runs" -seed=1 -max_len=4096 2>&1 | tail -n 2; then
        passed=$((passed + 1))
      else
        stage_failed "fuzz ($target)"
      fi
    done
  fi

  # Every member a mutex guards says so; clang refuses an access without the lock.
  if build_stage "clang thread-safety analysis of the queuing library" build-tsa tamrisk_queue \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTAMRISK_THREAD_SAFETY=ON; then
    passed=$((passed + 1))
  fi

  package_check() {
    local deb
    deb=$(scripts/package.sh) && bash tests/package/package_test.sh "$deb"
  }
  pass_or_fail "Debian package (a user's build, lintian, the demonstration from its files)" \
    package_check
fi

if [ ${#failed_stages[@]} -gt 0 ]; then
  printf '== failed: %s\n' "${failed_stages[@]}"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
