#!/usr/bin/env bash
# Builds and runs the TCP-over-UDP benchmark (Release). Run as root for the 1 % loss rows.
# Extra arguments go to lwtcp_bench (--mib0 N --mib1 N --repeat N).
# BUILD=<dir> picks another build folder (default: build/lwtcp-bench).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD:-$root/build/lwtcp-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON >/dev/null
cmake --build "$build" --target lwtcp_bench -j3
"$build/bench/lwtcp_bench" "$@"
