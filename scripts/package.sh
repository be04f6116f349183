#!/usr/bin/env bash
# Builds the Debian package from a user's build (no tests, no benchmarks) in build-package/:
#   scripts/package.sh            prints the path of the .deb it made
# Environment: TAMRISK_PACKAGE_BUILD_DIR (default build-package).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  sed -n '2,4p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
build=${TAMRISK_PACKAGE_BUILD_DIR:-build-package}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr > /dev/null
cmake --build "$build" >&2
(cd "$build" && cpack -G DEB > /dev/null)
ls "$build"/tamrisk_*.deb
