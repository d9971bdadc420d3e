#!/usr/bin/env bash
# Listing and checksum benchmark: LIST, NLST and MLSD of a 10,000-entry directory and XMD5 of a
# 1 GiB file, against vsftpd (LIST and NLST; it has no MLSD and no XMD5, so MLSD stands alone
# and XMD5 is set against md5sum of the same file). Medians of several runs, ratios to the peer.
#   bench/listing_bench.sh [runs]        (default 7; builds a Release engine host in build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
source "./scripts/packages.sh"
ensure_packages "${KORVEL_BUILD_PACKAGES[@]}" "${KORVEL_TEST_PACKAGES[@]}" vsftpd gcc
runs=${1:-7}
build_dir=build/bench
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_SANITIZE=OFF >/dev/null
ninja -C "$build_dir" ftp_listing_host >/dev/null
source bench/bench_lib.sh
echo "before: $(machine_load)"
python3 bench/listing_bench.py "$build_dir/ftp/engine/tests/ftp_listing_host" "$runs"
echo "after: $(machine_load)"
