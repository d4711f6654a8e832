#!/bin/sh
# Throughput across two NATs built from network namespaces: the STUN-over-UDP and STUN-over-TCP
# tunnels of real kit sessions next to kernel TCP through the same NATs, at 0 % and 1 % loss,
# in one run (root only).
# Usage: bench/run m2m_stun [MiB per transfer]
#   BUILD: a build configured with -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON (bench/run sets it)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${BUILD:-$top/build/bench}
mib=${1:-64}

if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON >/dev/null
fi
cmake --build "$build" --target m2m_stun_bench >/dev/null
"$build/bench/m2m_stun_bench" "$mib"
