#!/usr/bin/env bash
# Builds the benchmarks with optimisation and runs them. Not part of CI's pass/fail.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh bench
for b in build/bench/bench/quelt_*_bench; do
  echo "== $b"
  "$b" "$@"
done
