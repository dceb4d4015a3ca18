#!/usr/bin/env bash
# Builds the libFuzzer harnesses and runs them all at once, each for a while on its seed corpus.
#   fuzz/run.sh [seconds] [harness...]    default: 20 seconds, every harness with a corpus
# New inputs a run finds go to build/fuzz/corpus/<harness> (the committed seeds in
# fuzz/corpus/<harness> are only read); an input that crashes, hangs or runs out of memory is
# saved as build/fuzz/artifacts/<harness>-<kind>-<digest>, and the run fails. Replay one with
# build/fuzz/fuzz/quelt_<harness>_fuzz <file>.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for d in fuzz/corpus/*/; do harnesses+=("$(basename "$d")"); done
fi
targets=()
for h in "${harnesses[@]}"; do targets+=("quelt_${h}_fuzz"); done
bash scripts/build.sh fuzz --target "${targets[@]}"

out=build/fuzz
mkdir -p "$out/artifacts" "$out/logs"
declare -A pids
for h in "${harnesses[@]}"; do
  mkdir -p "$out/corpus/$h"
  # -timeout: one input running longer than the whole run is a hang.
  "$out/fuzz/quelt_${h}_fuzz" -max_total_time="$seconds" -timeout=$((seconds + 10)) \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$h-" \
    "$out/corpus/$h" "fuzz/corpus/$h" >"$out/logs/$h.log" 2>&1 &
  pids[$h]=$!
done
failed=()
for h in "${harnesses[@]}"; do
  if wait "${pids[$h]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$h.log")
    echo "fuzz: $h: ${runs:-?} inputs in ${seconds}s, nothing found"
  else
    failed+=("$h")
  fi
done
for h in "${failed[@]}"; do
  echo "fuzz: $h FAILED (log: $out/logs/$h.log)" >&2
  grep -v -e '^#' -e 'NEW_FUNC' "$out/logs/$h.log" | tail -n 40 >&2
done
[ ${#failed[@]} -eq 0 ]
