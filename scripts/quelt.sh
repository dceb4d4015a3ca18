#!/usr/bin/env bash
# Sets up this machine, builds the program and runs it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
log=$(mktemp)
if ! bash scripts/build.sh run --target quelt >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"
exec build/run/src/cmd/quelt/quelt "$@"
