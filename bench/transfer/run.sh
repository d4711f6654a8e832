#!/usr/bin/env bash
# Builds (Release) and runs the transfer benchmark: the transfer engine and the curl program,
# 1 GiB each way against one boxsim, plus the raw-socket upload. Extra arguments go to
# transfer_bench (--mib N --repeat N --only TEXT --lan 1). BUILD=<dir> picks another build
# folder; the files go to $TMPDIR (a tmpfs such as /dev/shm keeps the disk out of it).
# --lan 1 needs port 80 and 20443 on 127.0.0.1 (root).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD:-$root/build/net-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON >/dev/null
cmake --build "$build" --target transfer_bench boxsim
"$build/bench/transfer_bench" "$@"
