#!/usr/bin/env bash
# The Debian package as a user gets it: lintian finds no error in it; its files, unpacked into a
# fresh root, run the demonstration flows by themselves (programs, libraries, the plug-in in its
# installed folder); the systemd unit verifies against that root; the manual pages render; the
# completions parse.
#   package_test.sh DEB
set -euo pipefail
deb=$(realpath "$1")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0
check() {
  local name=$1
  shift
  if "$@"; then echo "ok: $name"; else echo "FAILED: $name"; failures=$((failures + 1)); fi
}

check "lintian reports no error" lintian --fail-on error "$deb"

dpkg-deb -x "$deb" "$root"
libdir=$(cd "$root" && ls -d usr/lib/*-linux-gnu | head -n 1)
check "libraries carry versioned SONAMEs" bash -c "
  objdump -p '$root/$libdir/libtamrisk_queue.so.0.1.0' | grep -q 'SONAME *libtamrisk_queue.so.0.1' &&
  objdump -p '$root/$libdir/libtamrisk_broker.so.0.1.0' | grep -q 'SONAME *libtamrisk_broker.so.0.1'"
check "the queuing library exports the queuing calls alone" bash -c "
  exported=\$(nm -D --defined-only '$root/$libdir/libtamrisk_queue.so.0.1.0' | awk '{ print \$3 }' | sort | tr '\n' ' ')
  [ \"\$exported\" = 'MQBACK MQCLOSE MQCMIT MQCONN MQDISC MQGET MQINQ MQOPEN MQPUT ' ] || { echo \"exports: \$exported\"; false; }"
check "tamrisk.pc has a Libs line" grep -q '^Libs: .*-ltamrisk_queue' "$root/$libdir/pkgconfig/tamrisk.pc"

demo() {
  # The unpacked root is not on the loader's path: the libraries are found through it here, as
  # the package's would be in /usr.
  LD_LIBRARY_PATH="$root/$libdir" TAMRISK_DEMO_BIN_DIR="$root/usr/bin" \
    TAMRISK_DEMO_DATA_DIR="$root/demo-data" bash "$source_dir/scripts/demo.sh" > "$root/demo.out" 2>&1 &&
    grep -q 'CorrelId 0x.* holds the UUID' "$root/demo.out" || { cat "$root/demo.out"; return 1; }
}
check "the demonstration runs from the installed files" demo

unit=$root/usr/lib/systemd/system/tamrisk-broker@.service
instance=$root/usr/lib/systemd/system/tamrisk-broker@demo.service
cp "$unit" "$instance"
# What the unit refers to outside the package comes from this machine: the targets it orders
# itself after, and kill for its reload.
cp -n /usr/lib/systemd/system/*.target "$root/usr/lib/systemd/system/"
[ -e "$root/bin" ] || ln -s usr/bin "$root/bin"
cp "$(type -P kill)" "$root/usr/bin/kill"
mkdir -p "$root/etc/tamrisk" && cp "$source_dir/examples/uuid-flow.json" "$root/etc/tamrisk/demo.json"
check "systemd-analyze verify passes on the unit" bash -c \
  "out=\$(systemd-analyze verify --man=no --root='$root' '$instance' 2>&1); [ -z \"\$out\" ] || echo \"\$out\"; [ -z \"\$out\" ]"
rm -f "$instance"

check "manual pages render" bash -c "
  for page in '$root'/usr/share/man/man1/*.1.gz; do
    MANWIDTH=80 man -l \"\$page\" 2>&1 > /dev/null | grep . && exit 1
    zcat \"\$page\" | grep -q '^\.SH NAME' || exit 1
  done
  [ \$(ls '$root'/usr/share/man/man1/*.1.gz | wc -l) -eq 3 ]"
check "bash completions parse" bash -c "for f in '$root'/usr/share/bash-completion/completions/*; do bash -n \"\$f\" || exit 1; done"

[ "$failures" -eq 0 ] && echo "package test: all checks passed" || { echo "package test: $failures failed"; exit 1; }
