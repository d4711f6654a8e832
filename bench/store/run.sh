#!/bin/sh
# The object store against the sqlite3 command-line tool, same schema and statements, in one
# run; prints the rows of bench/BenchRows.h (target: ratio at most 1.25).
# Usage: bench/run store [records] [repetitions]
#   BUILD: a build configured with -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON (bench/run sets it)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${BUILD:-$top/build/bench}
records=${1:-10000}
reps=${2:-5}

if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON >/dev/null
fi
cmake --build "$build" --target store_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/store_bench" "$records" "$reps" "$work"
