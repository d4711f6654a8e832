#!/usr/bin/env bash
# Builds (Release) and runs the transfer queue benchmark, offscreen: 20,000 small files queued
# through the browser's upload entry into the real transfer list against an in-process boxsim,
# with the real store in a private home. Prints the rows of bench/BenchRows.h; the program's
# console lines go to a log that is shown only when the run fails.
# Usage: bench/run transfer_queue [files=20000] [rows for the progress row=1000]
#                                 [time limit of the batch in seconds=100]
#   BUILD: a build configured with -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON (bench/run sets it)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD:-$root/build/bench}"
if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON >/dev/null
fi
cmake --build "$build" --target transfer_queue_bench >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
if ! QT_QPA_PLATFORM=offscreen "$build/bench/transfer_queue_bench" "${1:-20000}" "${2:-1000}" \
    "$work/run" "${3:-100}" 2>"$work/console.log"; then
    tail -n 40 "$work/console.log" >&2
    exit 1
fi
