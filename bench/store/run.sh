#!/bin/sh
# The object store against the sqlite3 command-line tool, same schema and statements, in one
# run; prints both times and the ratio (target: at most 1.25).
# Usage: bench/store/run.sh [build-dir] [records] [repetitions]
#   build-dir: a build configured with -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON
#              (default: build/store-bench next to this repository's top folder)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build/store-bench}
records=${2:-10000}
reps=${3:-5}

if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON >/dev/null
fi
cmake --build "$build" --target store_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/store_bench" "$records" "$reps" "$work"
