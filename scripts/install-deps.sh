#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demonstration need, when missing.
set -euo pipefail
packages=(
  build-essential cmake ninja-build clang libclang-rt-14-dev python3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libexpat1-dev libsqlite3-dev nlohmann-json3-dev libcli11-dev uuid-dev pkg-config
  rabbitmq-server librabbitmq-dev libssl-dev openssl
  help2man lintian
  redis-server libhiredis-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  # rabbitmq-server's and redis-server's packages would start the system's own services: the
  # tests and benchmarks start private ones instead (scripts/amqp-node.sh, bench/flow_bench.sh),
  # so a policy that denies service starts is put in place for the install, when the machine has
  # none, and removed afterwards.
  policy=/usr/sbin/policy-rc.d
  own_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" > /dev/null
    $SUDO chmod 755 "$policy"
    own_policy=1
  fi
  status=0
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
    status=$?
  [ -z "$own_policy" ] || $SUDO rm -f "$policy"
  [ "$status" -eq 0 ] || exit "$status"
fi
