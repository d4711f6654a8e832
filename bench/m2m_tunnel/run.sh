#!/bin/sh
# Throughput and added round-trip latency through a port mapped by the M2M tunnel, next to a
# plain socat TCP forward and direct loopback, plus `openssl speed -evp aes-128-cbc` (the
# cipher's ceiling: every tunnelled byte is encrypted once and decrypted once), in one run.
# Usage: bench/run m2m_tunnel [MiB per throughput run] [round trips]
#   BUILD: a build configured with -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON (bench/run sets it)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
. "$top/bench/rows.sh"
build=${BUILD:-$top/build/bench}
mib=${1:-2048}
trips=${2:-20000}

if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON >/dev/null
fi
cmake --build "$build" --target m2m_tunnel_bench m2m_session_bench >/dev/null
"$build/bench/m2m_tunnel_bench" "$mib" "$trips"

echo
echo "openssl speed -evp aes-128-cbc (64 KiB blocks, one core):"
encrypt=0
for flag in "" "-decrypt"; do
    rate=$(openssl speed -elapsed -mr -seconds 3 -bytes 65536 $flag -evp aes-128-cbc 2>/dev/null |
        awk -F: '/^\+F:/ {print $4}')
    awk -v f="${flag:-encrypt}" -v r="$rate" 'BEGIN { printf "  %-8s %10.1f MB/s\n", f, r / 1e6 }'
    [ -n "$flag" ] || encrypt=$(awk -v r="${rate:-0}" 'BEGIN { printf "%.1f", r / 1e6 }')
done

echo
echo "through real sessions (cloudsim in this process), next to socat on the same route:"
sessions=$(mktemp)
trap 'rm -f "$sessions"' EXIT
"$build/bench/m2m_session_bench" relay "$mib" | tee -a "$sessions"
if [ "$(id -u)" = 0 ]; then
    unshare -n sh -c "ip link set lo up && ip addr add 10.88.0.1/24 dev lo &&
        ip addr add 10.88.0.2/24 dev lo && '$build/bench/m2m_session_bench' direct '$mib'" |
        tee -a "$sessions"
else
    echo "  direct: skipped (needs root for a network namespace)"
fi

# A tunnelled byte is encrypted once on one side and decrypted once on the other, each side on its
# own thread: a session should carry nine tenths of what one core encrypts. Both figures are
# medians of three: each tunnel transfer against the openssl run right after it (the one above
# when a session bench printed none).
echo
bench_header
for mode in relay direct; do
    rate=$(awk -F: -v k="session-$mode" '$1 == "+R" && $2 == k {print $3}' "$sessions")
    [ -n "$rate" ] || continue
    beside=$(awk -F: -v k="session-$mode" '$1 == "+C" && $2 == k && $3 > 0 {print $3}' "$sessions")
    bench_row "session $mode vs one core's AES-128-CBC" "$rate" "${beside:-$encrypt}" MB/s ">= 0.9"
done
echo
echo "CPU seconds per GB through the sessions (the whole bench process; medians of three):"
awk -F: '$1 == "+U" {printf "  %-16s %6.3f s\n", $2, $3}' "$sessions"
