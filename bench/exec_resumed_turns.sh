#!/usr/bin/env bash
# A conversation of 300 one-word turns, each a `quelt exec --resume` of the same session against
# the loopback fake model, on the optimised build: the wall time of turns 1, 10, 100, 200 and 300,
# turn 300 against turn 10 (goal: within 1.5x), and what the chat log and http_raw.log gain per
# turn, which grows with the conversation by design and is shown apart. Extra arguments go to the
# benchmark (for example --turns=100).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh bench -j4 --target quelt quelt_exec_resumed_turns_bench
tmp=${TMPDIR:-/tmp}
read -r source fstype <<<"$(df --output=source,fstype "$tmp" | tail -n 1)"
echo "storage: $tmp on $source ($fstype)"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores"
build/bench/bench/quelt_exec_resumed_turns_bench "$@"
