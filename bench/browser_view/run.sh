#!/usr/bin/env bash
# Builds (Release) and runs the browser view benchmark, offscreen: my space's grid and list over
# a boxsim folder against a plain QListView / QTableView over a QStandardItemModel fed the same
# rows in the same run, both sides starting from rows in memory; once with 10,000 and once with
# 100,000 entries, so that the bytes held per row of the two runs show whether memory is flat in
# the number of rows. Prints the load average before each run. Extra arguments replace the entry
# counts.
# BUILD=<dir> picks another build folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD:-$root/build/bench}"
if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON >/dev/null
fi
cmake --build "$build" --target browser_view_bench >/dev/null
counts=("$@")
((${#counts[@]})) || counts=(10000 100000)
for n in "${counts[@]}"; do
    echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
    QT_QPA_PLATFORM=offscreen "$build/bench/browser_view_bench" "$n"
done
