#!/bin/sh
# Compares TAESCipher (AES-128-CBC, one call per buffer) with `openssl speed -evp aes-128-cbc`
# at 16 KiB and 64 KiB, encrypting and decrypting, in the same run. Wall-clock time for both.
# Usage: bench/m2m_cipher/run.sh [build-dir] [seconds per case]
#   build-dir: a build configured with -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON
#              (default: build/m2m-bench next to this repository's top folder)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build/m2m-bench}
seconds=${2:-3}

cmake --build "$build" --target m2m_cipher_bench >/dev/null
bench="$build/bench/m2m_cipher_bench"

ours=$("$bench" "$seconds")

openssl_rate() {  # direction size
    flag=""
    [ "$1" = decrypt ] && flag="-decrypt"
    openssl speed -elapsed -mr -seconds "$seconds" -bytes "$2" $flag -evp aes-128-cbc 2>/dev/null |
        awk -F: '/^\+F:/ {print $4}'
}

printf '%-8s %7s %14s %14s %7s\n' direction bytes "TAESCipher MB/s" "openssl MB/s" ratio
for direction in encrypt decrypt; do
    for size in 16384 65536; do
        mine=$(printf '%s\n' "$ours" | awk -F: -v d="$direction" -v s="$size" '$2 == d && $3 == s {print $4}')
        theirs=$(openssl_rate "$direction" "$size")
        awk -v d="$direction" -v s="$size" -v a="$mine" -v b="$theirs" 'BEGIN {
            printf "%-8s %7d %14.1f %14.1f %7.3f\n", d, s, a / 1e6, b / 1e6, a / b }'
    done
done
