#!/bin/sh
# Every tunnel path of both kits, and kernel TCP with cubic and BBR, across an emulated wide-area
# link (RTT 40 ms / 100 Mbit/s and RTT 150 ms / 20 Mbit/s, at 0, 1 and 2 % loss), in one run:
# goodput against the link rate (no loss) or kernel BBR (loss), and CPU per MiB against kernel
# TCP's: per end (A, B), of the link emulator (which carries kernel TCP's receive work) and of
# the whole path (A + B + emulator + cloudsim; the like-for-like row); beside them the datagram
# floor, bare UDP with no protocol from the same source, per end. Needs root, /dev/net/tun
# and iproute2. Takes about two hours with the defaults.
# Usage: bench/run wan_tunnels [--links L1,L2] [--losses 0,1,2] [--methods NAME,...] [--runs N]
#                              [--mib1 MiB] [--mib2 MiB]
#   methods: tcp-cubic tcp-bbr netc-p2p netc-udp-relay netc-tcp-relay m2m-direct m2m-stun-tcp
#            m2m-stun-udp m2m-relay (tcp-bbr is always measured: the loss rows compare with it)
#   BUILD: a build configured with -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON (bench/run sets it)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${BUILD:-$top/build/bench}
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON >/dev/null
fi
cmake --build "$build" --target wan_tunnels_bench m2m_wan_tool netc_tunnel_tool boxsim cloudsim \
    vb_link_emulator >/dev/null
BUILD="$build" exec "$build/bench/wan_tunnels_bench" "$@"
