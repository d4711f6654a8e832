#!/usr/bin/env bash
# Builds (Release) and runs the browser listing benchmark: a 100,000-entry folder listed from one
# boxsim process into the name-sorted model, next to curl | grep | LC_ALL=C sort of the same
# stream, over HTTPS and HTTP, median of 5 rounds. Extra arguments go to browser_listing_bench
# (--entries N --repeat N --only http|https). BUILD=<dir> picks another build folder; the
# folder is made under $TMPDIR.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD:-$root/build/net-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON >/dev/null
cmake --build "$build" --target browser_listing_bench boxsim
"$build/bench/browser_listing_bench" "$@"
