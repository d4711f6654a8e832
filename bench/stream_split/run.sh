#!/usr/bin/env bash
# Builds (Release) and runs the streamed-JSON splitter benchmark, each case in its own process
# so its peak resident memory is its own. Extra arguments go to stream_split_bench
# (--repeat N). BUILD=<dir> picks another build folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD:-$root/build/stream-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON >/dev/null
cmake --build "$build" --target stream_split_bench
for c in split-1 split-200 boost-1 boost-200 split+jsoncpp-1 split+jsoncpp-200 reparse-20k; do
    "$build/bench/stream_split_bench" --only "$c" "$@"
done
