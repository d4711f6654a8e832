#!/bin/sh
# Compares TAESCipher (AES-128-CBC, one call per buffer) with `openssl speed -evp aes-128-cbc`
# at 16 KiB and 64 KiB, encrypting and decrypting, in the same run. Wall-clock time for both.
# Usage: bench/run m2m_cipher [seconds per case]
#   BUILD: a build configured with -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON (bench/run sets it)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${BUILD:-$top/build/bench}
seconds=${1:-3}
. "$here/../rows.sh"

if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON >/dev/null
fi
cmake --build "$build" --target m2m_cipher_bench >/dev/null
bench="$build/bench/m2m_cipher_bench"

ours=$("$bench" "$seconds")

openssl_rate() {  # direction size
    flag=""
    [ "$1" = decrypt ] && flag="-decrypt"
    openssl speed -elapsed -mr -seconds "$seconds" -bytes "$2" $flag -evp aes-128-cbc 2>/dev/null |
        awk -F: '/^\+F:/ {print $4}'
}

bench_header
for direction in encrypt decrypt; do
    for size in 16384 65536; do
        mine=$(printf '%s\n' "$ours" | awk -F: -v d="$direction" -v s="$size" '$2 == d && $3 == s {print $4 / 1e6}')
        theirs=$(openssl_rate "$direction" "$size" | awk '{print $1 / 1e6}')
        bench_row "$direction $size B, TAESCipher vs openssl" "$mine" "$theirs" "MB/s"
    done
done
