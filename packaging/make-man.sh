#!/usr/bin/env bash
# Writes a program's manual page from its own --help and --version, with each subcommand's
# --help as a section of its own, so that the page never disagrees with the program.
#   make-man.sh PROGRAM "one-line description" OUTPUT [EXTRA-SECTIONS-FILE]
set -euo pipefail
program=$1 description=$2 output=$3 extra=${4:-}
# Run by its bare name, so that usage lines show the name and not the build folder.
name=$(basename "$program")
export PATH="$(cd "$(dirname "$program")" && pwd):$PATH"
include=$(mktemp)
trap 'rm -f "$include"' EXIT
# CLI11 lists subcommands as "  name   text" lines after "Subcommands:".
subcommands=$("$name" --help | awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && /^$/ { on = 0 }')
if [ -n "$subcommands" ]; then
  echo "[COMMANDS]" >> "$include"
  for sub in $subcommands; do
    printf '.SS "%s"\n.nf\n' "$sub" >> "$include"
    "$name" "$sub" --help | sed -e 's/\\/\\e/g' -e 's/^\./\\\&./' -e "s/^'/\\\\\\&'/" >> "$include"
    printf '.fi\n' >> "$include"
  done
fi
[ -z "$extra" ] || cat "$extra" >> "$include"
options=(--no-info --no-discard-stderr --name "$description" --output "$output")
[ ! -s "$include" ] || options+=(--include "$include")
help2man "${options[@]}" "$name"
