#!/usr/bin/env bash
# Sets up this machine and runs every check CI runs:
#   1. everything built with g++ under AddressSanitizer and UndefinedBehaviorSanitizer
#      (build/test), and every test;
#   2. with clang under ThreadSanitizer (build/tsan): every library and the program, so the tree
#      is known to build with clang, and the tests of the packages in TSAN_PACKAGES, which run;
#   3. the libFuzzer harnesses in fuzz/ (build/fuzz), each run for 20 seconds on its seeds.
# Extra arguments go to the first ctest (for example -R json), and then only that phase runs.
set -euo pipefail
cd "$(dirname "$0")/.."

# The packages whose tests run under ThreadSanitizer too (those not yet written are skipped).
TSAN_PACKAGES=(base net cloudnet provider session tools mcp memory skills agent modelcatalog frontend/exec frontend/appserver)

bash scripts/setup.sh
jobs=$(nproc)

# Each phase prints its wall time and its CPU time (user + system of the commands it ran), so a
# slow CI run shows where the time went.
# The CPU time of this shell's finished children, from its own /proc entry (a subshell's `times`
# would count only the subshell's).
tick=$(getconf CLK_TCK)
child_cpu() { awk -v hz="$tick" '{ printf "%.1f", ($16 + $17) / hz }' "/proc/$$/stat"; }
phase_start() { phase_name=$1; phase_wall=$SECONDS; phase_cpu=$(child_cpu); }
phase_end() {
  awk -v n="$phase_name" -v w=$((SECONDS - phase_wall)) -v c0="$phase_cpu" -v c1="$(child_cpu)" \
    'BEGIN { printf "phase: %s: %d s wall, %.0f s CPU\n", n, w, c1 - c0 }'
}

phase_start "sanitizer build"
bash scripts/build.sh test
phase_end
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
phase_start "sanitizer tests"
ctest --test-dir build/test --output-on-failure -j "$jobs" "$@"
phase_end
[ $# -eq 0 ] || exit 0

# Every library and the program, then the test programs of the listed packages and of the
# packages nested in their folders (ctest in a folder runs those as well).
targets=(quelt)
while IFS= read -r f; do
  name=$(sed -n 's/^quelt_package(\([a-z0-9_]*\).*/\1/p' "$f")
  if [ -n "$name" ]; then targets+=("quelt_$name"); fi
done < <(find src -name CMakeLists.txt | sort)
tsan_dirs=()
tmp_dirs=$(mktemp)
trap 'rm -f "$tmp_dirs"' EXIT
for p in "${TSAN_PACKAGES[@]}"; do
  [ -d "src/$p" ] || continue
  tsan_dirs+=("$p")
  # A room folder has no CMakeLists.txt of its own: its tests belong to the package of the
  # nearest folder above it that has one.
  while IFS= read -r dir; do
    while [ ! -f "$dir/CMakeLists.txt" ]; do dir=$(dirname "$dir"); done
    echo "$dir"
  done < <(find "src/$p" -name '*_test.cpp' -printf '%h\n' | sort -u) | sort -u > "$tmp_dirs"
  while IFS= read -r dir; do
    name=$(sed -n 's/^quelt_package(\([a-z0-9_]*\).*/\1/p' "$dir/CMakeLists.txt")
    targets+=("quelt_${name}_test")
  done < "$tmp_dirs"
done
phase_start "ThreadSanitizer build"
bash scripts/build.sh tsan --target "${targets[@]}"
phase_end
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}
phase_start "ThreadSanitizer tests"
for p in "${tsan_dirs[@]}"; do
  echo "ThreadSanitizer: $p"
  ctest --test-dir "build/tsan/src/$p" --output-on-failure -j "$jobs"
done
phase_end

phase_start "fuzz build and runs"
bash fuzz/run.sh 20
phase_end
