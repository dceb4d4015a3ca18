#!/usr/bin/env bash
# One `quelt exec` turn with one shell tool call against the loopback fake model, on the optimised
# build: wall time from process start to exit, peak resident size, process start to the first
# model request, where the time goes, and the flushes and spawns of the whole process tree.
# Extra arguments go to the benchmark (for example --benchmark_repetitions=3).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh bench --target quelt quelt_exec_turn_bench
tmp=${TMPDIR:-/tmp}
# Every home, session store and trace folder of the runs lives under TMPDIR.
read -r source fstype <<<"$(df --output=source,fstype "$tmp" | tail -n 1)"
disk=$(lsblk -no NAME,ROTA,MODEL "$source" 2>/dev/null | head -n 1 || true)
echo "storage: $tmp on $source ($fstype) ${disk:+[$disk]}"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores"
build/bench/bench/quelt_exec_turn_bench "$@"
