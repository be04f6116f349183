#!/usr/bin/env bash
# Runs every test: the normal build, then the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
# Every ctest summary goes here too, for the closing count of the whole run.
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
run_ctest() { ctest "$@" 2>&1 | tee -a "$summary"; }

echo "== build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMRISK_WERROR=ON -DBUILD_TESTING=ON -DTAMRISK_BENCH=ON > /dev/null
cmake --build build -j "$jobs"
echo "== tests"
run_ctest --test-dir build --output-on-failure -j "$jobs"

echo "== build (address + undefined sanitizers)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAMRISK_SANITIZE=ON -DTAMRISK_WERROR=ON -DBUILD_TESTING=ON -DTAMRISK_BENCH=OFF > /dev/null
cmake --build build-asan -j "$jobs"
echo "== tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1 run_ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE no_sanitizer

echo "== build (thread sanitizer, concurrency tests only)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMRISK_TSAN=ON -DTAMRISK_WERROR=ON -DBUILD_TESTING=ON -DTAMRISK_BENCH=OFF > /dev/null
cmake --build build-tsan -j "$jobs" --target concurrency_tests
echo "== concurrency tests under thread sanitizer"
run_ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L concurrency

echo "== fuzz targets (clang, libFuzzer + AddressSanitizer, a short fixed number of runs)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DTAMRISK_FUZZ=ON -DTAMRISK_WERROR=ON -DBUILD_TESTING=ON -DTAMRISK_BENCH=OFF > /dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_targets
fuzz_runs=${TAMRISK_FUZZ_RUNS:-20000}
for target in fuzz_serialised_block fuzz_serialised_xml; do
  echo "-- $target: $fuzz_runs runs"
  "build-fuzz/utilities/$target" -runs="$fuzz_runs" -seed=1 -max_len=4096 2>&1 | tail -n 2
done
echo "== Debian package (a user build, lintian, the demonstration from its files)"
deb=$(scripts/package.sh)
bash tests/package/package_test.sh "$deb"
echo "all test stages passed"
grep -Eo "[0-9]+ tests failed out of [0-9]+" "$summary" |
  awk '{ failed += $1; total += $NF } END { print total - failed " passed, " failed " failed" }'
