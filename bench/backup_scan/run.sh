#!/bin/sh
# The walks of the folder backup against find(1) over the same tree, in one run, warm cache:
# a full run's walk with its records written (target: at most 4 times find's time), and a
# pass over the unchanged tree (target: at most 2 times), which must read no file's contents.
# Prints the rows of bench/BenchRows.h.
# Usage: bench/run backup_scan [folders] [files per folder] [repetitions]
#   BUILD: a build configured with -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON (bench/run sets it)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${BUILD:-$top/build/bench}
folders=${1:-1000}
files=${2:-100}
reps=${3:-5}

if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON >/dev/null
fi
cmake --build "$build" --target backup_scan_bench >/dev/null
work=$(mktemp -d)
trap 'chmod -R u+rwX "$work" 2>/dev/null; rm -rf "$work"' EXIT
"$build/bench/backup_scan_bench" "$folders" "$files" "$reps" "$work"
