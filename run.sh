#!/usr/bin/env bash
# Installs what is missing, builds the program (Release) and starts it.
#   ./run.sh                 seeds ./demo-data once (Anonymous, read-only, port 2121) and serves it
#   ./run.sh /path/to/data   uses that data folder as it is
# Without DISPLAY/WAYLAND_DISPLAY the program runs headless; its log lines go to the terminal and,
# when logging to file is on, to the data folder's log file (the demo turns it on: demo-data/FTPLog_<date>.txt).
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
ensure_packages "${KORVEL_BUILD_PACKAGES[@]}"

build_dir=build/release
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKORVEL_WERROR=OFF
cmake --build "$build_dir" --target KorvelFtpServer KRVLControl

data_dir=${1:-}
if [ -z "$data_dir" ]; then
    data_dir=$PWD/demo-data
    demo_port=2121
    if [ ! -f "$data_dir/FtpSettings.LST" ]; then
        mkdir -p "$data_dir/ftp"
        echo "Welcome to the Korvel Ftp Server demo. Files here are served read-only." > "$data_dir/ftp/README.txt"
        printf '[ftpsettings]\r\nstartonstartup=1\r\nserverport=%s\r\nlogtofile=1\r\nconfirmexit=1\r\n' \
            "$demo_port" > "$data_dir/FtpSettings.LST"
        printf '[ftpmembers]\r\nftpmembers=1\r\n[ftpmember0]\r\nuser=Anonymous\r\npass=\r\nenabled=1\r\nhome=%s/\r\naddr=\r\nallow_download=1\r\nallow_changedirectory=1\r\nvllow_download=1\r\nvllow_changedirectory=1\r\n' \
            "$data_dir/ftp" > "$data_dir/FtpMembers.LST"
        echo "Seeded demo data folder $data_dir (Anonymous, read-only, port $demo_port)."
    fi
    echo "Connect with: curl ftp://127.0.0.1:$demo_port/"
fi
exec "$build_dir/app/KorvelFtpServer" "$data_dir"
