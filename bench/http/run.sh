#!/usr/bin/env bash
# Builds (Release) and runs the HTTP benchmark: HttpSession and the curl program, 1 GiB each way
# over HTTP and HTTPS against one boxsim. Extra arguments go to http_bench
# (--mib N --repeat N --only TEXT). BUILD=<dir> picks another build folder; the files go to
# $TMPDIR (a tmpfs such as /dev/shm keeps the disk out of the comparison; 3 GiB are needed).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD:-$root/build/net-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVB_BENCH=ON >/dev/null
cmake --build "$build" --target http_bench boxsim
"$build/bench/http_bench" "$@"
