#!/usr/bin/env bash
# Builds the Debian package from a Release build and checks it (control fields, contents,
# maintainer scripts, lintian, the systemd unit, and, as root, an install into a scratch root).
#   scripts/package.sh            -> build/package/korvel-ftp-server_<version>-1_<arch>.deb
# Install it with: sudo apt-get install ./build/package/korvel-ftp-server_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${KORVEL_BUILD_PACKAGES[@]}" dpkg-dev file lintian systemd desktop-file-utils adduser python3

# The build folder of ./run.sh, with the same options.
build_dir=build/release
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKORVEL_WERROR=OFF
cmake --build "$build_dir"

rm -rf build/package
cpack --config "$build_dir/CPackConfig.cmake" -B build/package
rm -rf build/package/_CPack_Packages
deb=$(ls build/package/korvel-ftp-server_*.deb)
echo "Built $deb ($(du -k "$deb" | cut -f1) KiB)"
python3 packaging/tests/package_test.py "$deb"
