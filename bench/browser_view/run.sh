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
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
for n in "${counts[@]}"; do
    echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
    QT_QPA_PLATFORM=offscreen "$build/bench/browser_view_bench" "$n" | tee -a "$out"
done
# Flat in the number of rows: what each row added between the smallest and the largest run
# costs, from the two runs' held bytes (the fixed costs of the window and the views drop out).
awk '/^heap held per row, [0-9]+ rows/ || /^resident added per row, [0-9]+ rows/ {
        what = ($1 == "heap") ? "heap held" : "resident added"
        n = $5 + 0
        ours = $(NF - 6) + 0
        ref = $(NF - 4) + 0
        if (!(what in lo) || n < lo[what]) { lo[what] = n; loO[what] = ours; loR[what] = ref }
        if (!(what in hi) || n > hi[what]) { hi[what] = n; hiO[what] = ours; hiR[what] = ref }
     }
     END {
        for (what in lo) {
            if (hi[what] == lo[what]) continue
            d = hi[what] - lo[what]
            printf "%s by each row from %d to %d rows: ours %.0f B, reference %.0f B\n", what,
                   lo[what], hi[what], (hiO[what] * hi[what] - loO[what] * lo[what]) / d,
                   (hiR[what] * hi[what] - loR[what] * lo[what]) / d
        }
     }' "$out"
