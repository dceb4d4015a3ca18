#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh run    optimised build of the program (build/run)
#   scripts/build.sh test   sanitizer build of everything with tests, warnings as errors (build/test)
#   scripts/build.sh bench  optimised build of the benchmarks (build/bench)
#   scripts/build.sh tsan   clang build with ThreadSanitizer and tests (build/tsan)
#   scripts/build.sh fuzz   clang build of the libFuzzer harnesses in fuzz/ (build/fuzz)
# Extra arguments are passed to the build tool (targets, -j).
# The checking builds carry line tables only (-g1, -gline-tables-only): enough for the sanitizers'
# stack traces with file and line, at a fraction of the compile, link and cache cost of full
# debug information. Build with -g by hand to debug locals.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-run}
shift || true
case "$kind" in
  run)   flags=(-DCMAKE_BUILD_TYPE=Release -DQUELT_BUILD_TESTS=OFF) ;;
  test)  flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DQUELT_SANITIZE=ON -DQUELT_WERROR=ON) ;;
  bench) flags=(-DCMAKE_BUILD_TYPE=Release -DQUELT_BUILD_TESTS=OFF -DQUELT_BUILD_BENCH=ON) ;;
  tsan)  flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DQUELT_TSAN=ON
                -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                -DCMAKE_CXX_FLAGS=-Wthread-safety) ;;
  # No precompiled headers: the libraries the harnesses link are built with the fuzzer's
  # instrumentation, which clang refuses to mix with a header precompiled without it.
  fuzz)  flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DQUELT_SANITIZE=ON
                -DQUELT_FUZZ=ON -DQUELT_BUILD_TESTS=OFF -DQUELT_PCH=OFF
                -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "usage: scripts/build.sh run|test|bench|tsan|fuzz [build tool arguments]" >&2; exit 2 ;;
esac
dir=build/$kind
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
fi
cmake --build "$dir" "$@"
