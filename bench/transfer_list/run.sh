#!/bin/sh
# The transfer list against a plain QTreeView over a QStandardItemModel with the same texts, in
# one run, offscreen; prints both times per step and the ratio (target: at most 2).
# Usage: bench/transfer_list/run.sh [build-dir] [in-progress] [completed]
#   build-dir: a build configured with -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON
#              (default: build/transfer-list-bench next to this repository's top folder)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build/transfer-list-bench}
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON >/dev/null
fi
cmake --build "$build" --target transfer_list_bench >/dev/null
QT_QPA_PLATFORM=offscreen "$build/bench/transfer_list_bench" "${2:-10000}" "${3:-10000}"
