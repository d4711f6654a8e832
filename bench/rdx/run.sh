#!/usr/bin/env bash
# Builds and runs the RDX goodput benchmark (Release): RDX over netc_fake at 0 % and 1 % loss next
# to kernel TCP (cubic) measured in the same run, over loopback at 0 % and, as root, at 1 % random
# loss inside a network namespace the benchmark creates (iptables statistic drop rule). Not root:
# the 1 % TCP rows are skipped. The target: RDX at 1 % loss >= 0.8 x kernel TCP (MTU 1500 row).
# Usage: bench/rdx/run.sh [MiB at 0 % loss] [MiB at 1 % loss] [runs]
#   (defaults 512, 128, 3; BUILD=<dir> picks another build folder)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD:-$root/build/rdx-bench}"
if [ "$(id -u)" -ne 0 ]; then
    echo "note: not root, so the kernel TCP rows at 1 % loss are skipped" >&2
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON >/dev/null
cmake --build "$build" --target netc_rdx_bench >/dev/null
"$build/bench/netc_rdx_bench" "$@"
