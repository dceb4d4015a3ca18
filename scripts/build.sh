#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh run    optimised build of the program (build/run)
#   scripts/build.sh test   sanitizer build of everything with tests, warnings as errors (build/test)
#   scripts/build.sh bench  optimised build of the benchmarks (build/bench)
# Extra arguments are passed to the build tool (targets, -j).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-run}
shift || true
case "$kind" in
  run)   flags=(-DCMAKE_BUILD_TYPE=Release -DQUELT_BUILD_TESTS=OFF) ;;
  test)  flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DQUELT_SANITIZE=ON -DQUELT_WERROR=ON) ;;
  bench) flags=(-DCMAKE_BUILD_TYPE=Release -DQUELT_BUILD_TESTS=OFF -DQUELT_BUILD_BENCH=ON) ;;
  *) echo "usage: scripts/build.sh run|test|bench [build tool arguments]" >&2; exit 2 ;;
esac
dir=build/$kind
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
fi
cmake --build "$dir" "$@"
