#!/usr/bin/env bash
# NETC scrambling next to AES-128-CTR (OpenSSL, EVP) in the same run: ns per 1,416-byte message
# (scrambled whole and over the 64-byte partial span) and per 64-byte message.
#   bench/netc/compare_scramble.sh [build-dir]     (default build/netc-bench, made if missing)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/netc-bench}"
bytes=1416

if [[ ! -x "$build/bench/netc_scramble_bench" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON >/dev/null
    cmake --build "$build" --target netc_scramble_bench >/dev/null
fi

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

printf '%-44s %10s %12s\n' "operation (one $bytes-byte message)" "ns/msg" "vs AES-CTR"
row() {
    printf '%-44s %10s %12s\n' "$1" "$2" \
        "$(awk -v a="$2" -v b="${3:-$aes_ns}" 'BEGIN { printf "%.2fx", a / b }')"
}
row "AES-128-CTR (openssl speed -evp)" "$aes_ns"
row "scramble, whole message" "$(median scrambleMessage/$bytes)"
row "scramble, 64-byte span (partial flag)" "$(median scrambleMessage/64)"
row "unscramble header + body, whole" "$(median unscrambleMessage/$bytes)"
row "unscramble header + body, 64-byte span" "$(median unscrambleMessage/64)"
echo
printf '%-44s %10s %12s\n' "operation (one 64-byte message)" "ns/msg" "vs AES-CTR"
row "AES-128-CTR (openssl speed -evp)" "$aes64_ns" "$aes64_ns"
row "scramble, whole message" "$(median scrambleShortMessage/64)" "$aes64_ns"
