#!/usr/bin/env bash
# Sets up this machine, builds the program and runs it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh run --target quelt >&2
exec build/run/src/cmd/quelt/quelt "$@"
