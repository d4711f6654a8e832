#!/usr/bin/env bash
# Goodput through a port mapped by the NETC tunnel over RDX on a real session between two network
# namespaces (one veth, MTU 1500, no GSO), at 0 % and 1 % random drop (iptables statistic, both
# directions), beside kernel TCP straight across the link and through a socat forward on the same
# link, each with the cubic and the BBR congestion control; then the tunnel's direct-LAN mode.
# One run, one row format (bench/rows.sh). Needs root; says so and ends otherwise.
#
#   bench/run netc_tunnel [MiB per transfer (default 64)] [transfers per figure, median (3)]
#
#   A 10.77.0.1   the agent (netc_tunnel_tool) and the reading client
#   B 10.77.0.2   the device (boxsim --netc-uid), the NETC cloud (cloudsim on 10.77.0.2 and .3),
#                 the source (netc_tunnel_tool serve_source) and socat
# The congestion control is set on the link's route (congctl) at both ends: a namespace may only
# choose among the host's allowed ones by sysctl.
# Each transfer reads the whole stream from the other side; goodput = bytes / wall time.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${BUILD:-$top/build/bench}
mib=${1:-64}
runs=${2:-3}
bytes=$((mib * 1024 * 1024))
. "$here/../rows.sh"

if [[ $(id -u) != 0 ]]; then
    echo "bench/netc_tunnel: needs root (network namespaces, iptables); nothing measured"
    exit 0
fi
if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON >/dev/null
fi
cmake --build "$build" --target netc_tunnel_tool boxsim cloudsim >/dev/null
tool="$build/tests/netc/netc_tunnel_tool"
boxsim="$build/tools/boxsim/boxsim"
cloudsim="$build/tools/cloudsim/cloudsim"

tag=vbnt$$
A=${tag}a
B=${tag}b
uid=VBOXBENCHTUNNEL00001
work=$(mktemp -d)
pids=()
declare -A tool_in=() tool_out=() tool_pid=()
cleanup() {
    for fd in "${tool_in[@]:-}"; do
        [[ -n "$fd" ]] && { echo quit >&"$fd"; } 2>/dev/null || true
    done
    for p in "${pids[@]:-}"; do
        [[ -n "$p" ]] && kill "$p" 2>/dev/null || true
    done
    sleep 1
    for p in "${pids[@]:-}"; do
        [[ -n "$p" ]] && kill -9 "$p" 2>/dev/null || true
    done
    ip netns del "$A" 2>/dev/null || true
    ip netns del "$B" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$A"
ip netns add "$B"
ip -n "$A" link set lo up
ip -n "$B" link set lo up
ip link add "${tag}0" netns "$A" type veth peer name "${tag}1" netns "$B"
ip -n "$A" addr add 10.77.0.1/24 broadcast 10.77.0.255 dev "${tag}0"
ip -n "$B" addr add 10.77.0.2/24 broadcast 10.77.0.255 dev "${tag}1"
ip -n "$A" link set dev "${tag}0" mtu 1500 gso_max_segs 1 gso_max_size 1500 up
ip -n "$B" link set dev "${tag}1" mtu 1500 gso_max_segs 1 gso_max_size 1500 up
ip -n "$B" addr add 10.77.0.3/24 broadcast 10.77.0.255 dev "${tag}1"

drop() {  # drop PROBABILITY (0: none): random drop of what arrives over the link, both ends
    local ns dev
    for ns_dev in "$A ${tag}0" "$B ${tag}1"; do
        read -r ns dev <<<"$ns_dev"
        ip netns exec "$ns" iptables -F INPUT
        if [[ "$1" != 0 ]]; then
            ip netns exec "$ns" iptables -A INPUT -i "$dev" -m statistic --mode random \
                --probability "$1" -j DROP
        fi
    done
}

ip netns exec "$B" "$cloudsim" --role netc --netc-hosts 10.77.0.2,10.77.0.3 --netc-port 10240 \
    >"$work/cloudsim.log" 2>&1 &
pids+=($!)
sleep 1

# A tool process spoken to in lines through two FIFOs: start_tool NAME NS; stop_tool NAME
start_tool() {
    local name=$1 ns=$2 fin fout line
    rm -f "$work/$name.in" "$work/$name.out"
    mkfifo "$work/$name.in" "$work/$name.out"
    ip netns exec "$ns" "$tool" <"$work/$name.in" >"$work/$name.out" &
    pids+=($!)
    tool_pid[$name]=$!
    exec {fin}>"$work/$name.in"
    exec {fout}<"$work/$name.out"
    tool_in[$name]=$fin
    tool_out[$name]=$fout
    read -r -t 20 line <&"$fout"
}
stop_tool() {
    echo quit >&"${tool_in[$1]}"
    wait "${tool_pid[$1]}" 2>/dev/null || true
    exec {tool_in[$1]}>&- {tool_out[$1]}<&-
    unset "tool_in[$1]" "tool_out[$1]"
}
say() {  # say NAME LINE -> the answer on stdout
    local line
    echo "$2" >&"${tool_in[$1]}"
    read -r -t 900 line <&"${tool_out[$1]}" || line="timeout"
    echo "$line"
}
# Goodput in MB/s of a "pull" answer ("rc BYTES MS").
rate() {
    awk -v a="$1" 'BEGIN { split(a, w, " ")
        if (w[2] <= 0 || w[3] <= 0) print 0; else printf "%.2f", w[2] / (w[3] / 1000) / 1e6 }'
}
pull() {  # pull HOST PORT -> MB/s, the median of $runs transfers
    local answer i rates=()
    for ((i = 0; i < runs; ++i)); do
        answer=$(say client "pull $1 $2 $bytes")
        if [[ "$answer" == "rc $bytes "* ]]; then
            rates+=("$(rate "$answer")")
        else
            echo "bench/netc_tunnel: pull $1:$2: $answer" >&2
            rates+=(0)
        fi
    done
    printf '%s\n' "${rates[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
congestion() {  # congestion NAME: the link's congestion control at both ends
    ip -n "$A" route replace 10.77.0.0/24 dev "${tag}0" congctl "$1"
    ip -n "$B" route replace 10.77.0.0/24 dev "${tag}1" congctl "$1"
}
# The device (boxsim) with extra options; its pid in device_pid.
start_device() {
    mkdir -p "$work/box"
    ip netns exec "$B" "$boxsim" --root "$work/box" --user bench --password bench \
        --netc-uid "$uid" --netc-master 10.77.0.2 --netc-master 10.77.0.3 \
        --netc-master-port 10240 "$@" >"$work/boxsim.log" 2>&1 &
    device_pid=$!
    pids+=($device_pid)
    for _ in $(seq 100); do grep -q "netc device" "$work/boxsim.log" && break; sleep 0.1; done
    grep "netc device" "$work/boxsim.log" | grep -q " rc 0" || {
        echo "bench/netc_tunnel: the device did not log in:"
        cat "$work/boxsim.log"
        exit 1
    }
    sleep 2
}
stop_device() {
    kill "$device_pid" 2>/dev/null || true
    wait "$device_pid" 2>/dev/null || true
}

start_tool source "$B"
say source "serve_source 9100 $bytes 127.0.0.1" >/dev/null
say source "serve_source 9102 $bytes 10.77.0.2" >/dev/null
start_tool client "$A"
declare -A r

echo "references: kernel TCP across the link, and through socat on B ($mib MiB each)" >&2
for cc in cubic bbr; do
    congestion $cc
    # socat is started under the congestion control it is measured with.
    ip netns exec "$B" socat TCP-LISTEN:9101,bind=10.77.0.2,reuseaddr,fork TCP:127.0.0.1:9100 &
    socat_pid=$!
    pids+=($socat_pid)
    sleep 0.5
    for loss in 0 0.01; do
        drop "$loss"
        r[$cc,$loss,direct]=$(pull 10.77.0.2 9102)
        r[$cc,$loss,socat]=$(pull 10.77.0.2 9101)
    done
    kill $socat_pid 2>/dev/null || true
    wait $socat_pid 2>/dev/null || true
done
drop 0

# The tunnel, one phase per mode: over RDX (the device answers LAN probes wrongly, so the LAN
# session keeps its data on the RDX channel) and in the direct-LAN mode (mapping index 10000+).
for mode in rdx lan; do
    if [[ $mode == rdx ]]; then start_device --netc-break-probe; else start_device; fi
    start_tool agent "$A"
    say agent "masters 10.77.0.2 10.77.0.3 10240" >/dev/null
    connected=$(say agent "connect $uid bench bench")
    sid=$(echo "$connected" | awk '{print $2}')
    # A direct-LAN connection goes to the device's LAN address: the source on 10.77.0.2.
    if [[ $mode == rdx ]]; then port=9100; else port=9102; fi
    mapped=$(say agent "map $sid 18000 $port")
    echo "$mode: session $connected (rc SID MODE RELAYTYPE), mapping $mapped" >&2
    for cc in cubic bbr; do
        congestion $cc
        for loss in 0 0.01; do
            drop "$loss"
            r[$cc,$loss,$mode]=$(pull 127.0.0.1 18000)
        done
    done
    drop 0
    stop_tool agent
    stop_device
done

echo
echo "goodput of one ${mib} MiB stream from B to A, MTU 1500, no GSO, median of $runs (MB/s)"
bench_header
for cc in cubic bbr; do
    for loss in 0 0.01; do
        pct=$(awk -v l=$loss 'BEGIN { printf "%g%%", l * 100 }')
        t=""; ts=""; tl=""
        if [[ $loss == 0.01 && $cc == bbr ]]; then t=">= 0.8"; ts=">= 1.0"; fi
        if [[ $loss == 0 ]]; then ts=">= 0.2"; tl=">= 0.8"; fi
        bench_row "$pct $cc: tunnel (RDX) vs TCP direct" "${r[$cc,$loss,rdx]}" \
            "${r[$cc,$loss,direct]}" MB/s "$t"
        bench_row "$pct $cc: tunnel (RDX) vs socat" "${r[$cc,$loss,rdx]}" \
            "${r[$cc,$loss,socat]}" MB/s "$ts"
        bench_row "$pct $cc: tunnel (direct LAN) vs socat" "${r[$cc,$loss,lan]}" \
            "${r[$cc,$loss,socat]}" MB/s "$tl"
    done
done
for loss in 0 0.01; do
    pct=$(awk -v l=$loss 'BEGIN { printf "%g%%", l * 100 }')
    bench_row "$pct: TCP direct, bbr vs cubic" "${r[bbr,$loss,direct]}" \
        "${r[cubic,$loss,direct]}" MB/s
done
