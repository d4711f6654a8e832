#!/usr/bin/env bash
# NETC scrambling next to AES-128-CTR (OpenSSL, EVP) in the same run: ns per 1,416-byte message
# (scrambled whole and over the 64-byte partial span) and per 64-byte message.
#   bench/run netc       (BUILD: a Release build with -DVB_BENCH=ON; bench/run sets it)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD:-$root/build/bench}"
. "$root/bench/rows.sh"
bytes=1416

if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON >/dev/null
fi
cmake --build "$build" --target netc_scramble_bench >/dev/null

csv="$("$build/bench/netc_scramble_bench" --benchmark_format=csv --benchmark_repetitions=5 \
        --benchmark_report_aggregates_only=true 2>/dev/null)"
# Median ns per message of one benchmark ("name",iterations,real_time,...).
median() { echo "$csv" | awk -F, -v n="\"$1_median\"" '$1 == n { printf "%.1f", $3 }'; }

# ns per message of AES-128-CTR over messages of $1 bytes (openssl speed prints 1000s of bytes/s).
aes() {
    local k
    k="$(openssl speed -evp aes-128-ctr -bytes "$1" -seconds 3 2>/dev/null |
         awk 'toupper($1) == "AES-128-CTR" { sub(/k$/, "", $2); print $2 }')"
    awk -v k="$k" -v b="$1" 'BEGIN { printf "%.1f", b * 1e9 / (k * 1000) }'
}
aes_ns="$(aes "$bytes")"
aes64_ns="$(aes 64)"

# Ours: ns per message; reference: AES-128-CTR over the same bytes.
bench_header
bench_row "scramble, whole $bytes-byte message" "$(median scrambleMessage/$bytes)" "$aes_ns" ns
bench_row "scramble, 64-byte span (partial flag)" "$(median scrambleMessage/64)" "$aes_ns" ns
bench_row "unscramble, whole $bytes-byte message" "$(median unscrambleMessage/$bytes)" "$aes_ns" ns
bench_row "unscramble, 64-byte span" "$(median unscrambleMessage/64)" "$aes_ns" ns
bench_row "scramble, whole 64-byte message" "$(median scrambleShortMessage/64)" "$aes64_ns" ns
