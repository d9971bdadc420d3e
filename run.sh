#!/usr/bin/env bash
# Installs what is missing, builds the program (Release) and starts it.
#   ./run.sh                 seeds ./demo-data once (Anonymous, read-only, port 2121; explicit TLS on
#                            port 2122 with a self-signed certificate made for the demo; the web page on
#                            port 4993 with an administrator "admin" and a random password) and serves it
#   ./run.sh /path/to/data   uses that data folder as it is
# Without DISPLAY/WAYLAND_DISPLAY the program runs headless; its log lines go to the terminal and,
# when logging to file is on, to the data folder's log file (the demo turns it on: demo-data/FTPLog_<date>.txt).
set -euo pipefail
cd "$(dirname "$0")"

# The argon2id hash of the password on stdin, in the program's own form and limits, by libsodium
# (a build dependency); fails when python3 cannot reach the library.
hash_password() {
    python3 -c '
import ctypes, ctypes.util, sys
sodium = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
if sodium.sodium_init() < 0: sys.exit(1)
password = sys.stdin.buffer.read()
out = ctypes.create_string_buffer(128)
sodium.crypto_pwhash_str_alg.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulonglong,
                                         ctypes.c_ulonglong, ctypes.c_size_t, ctypes.c_int]
if sodium.crypto_pwhash_str_alg(out, password, len(password), 2, 19 * 1024 * 1024, 2) != 0: sys.exit(1)
print(out.value.decode())
' 2>/dev/null
}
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
        # The web administrator: a random password, shown once and kept in a file only its owner
        # reads; the settings get its hash (or, without python3, the password itself, which the
        # program replaces by its hash when it next saves the settings).
        admin_password=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
        admin_field=$(printf '%s' "$admin_password" | hash_password) || admin_field=$admin_password
        (
            umask 077
            printf '%s\n' "$admin_password" > "$data_dir/web-admin-password.txt"
            printf '[ftpsettings]\r\nstartonstartup=1\r\nserverport=%s\r\nlogtofile=1\r\nconfirmexit=1\r\nwebinterfaceenabled=1\r\nwebinterfaceusers=admin=%s;\r\n' \
                "$demo_port" "$admin_field" > "$data_dir/FtpSettings.LST"
        )
        printf '[ftpmembers]\r\nftpmembers=1\r\n[ftpmember0]\r\nuser=Anonymous\r\npass=\r\nenabled=1\r\nhome=%s/\r\naddr=\r\nallow_download=1\r\nallow_changedirectory=1\r\nvllow_download=1\r\nvllow_changedirectory=1\r\n' \
            "$data_dir/ftp" > "$data_dir/FtpMembers.LST"
        echo "Seeded demo data folder $data_dir (Anonymous, read-only, port $demo_port)."
        echo "Web administration: user admin, password $admin_password (shown once; also in $data_dir/web-admin-password.txt, mode 0600)."
    fi
    # FTPS for the demo, once: a self-signed certificate (its key readable by this user only) and
    # explicit TLS (AUTH TLS) on the next port. A real certificate: see the README.
    tls_port=$((demo_port + 1))
    if [ ! -f "$data_dir/demo-cert.pem" ]; then
        (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 825 \
            -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
            -keyout "$data_dir/demo-key.pem" -out "$data_dir/demo-cert.pem" 2>/dev/null)
        chmod 600 "$data_dir/demo-key.pem"
        set_demo_setting() {  # key value: replaces the key's line in [ftpsettings] or adds it
            if grep -q "^$1=" "$data_dir/FtpSettings.LST"; then
                sed -i "s|^$1=.*|$1=$2\r|" "$data_dir/FtpSettings.LST"
            else
                sed -i "s|^\[ftpsettings\]\r\?$|&\n$1=$2\r|" "$data_dir/FtpSettings.LST"
            fi
        }
        set_demo_setting ssl_enable 1
        set_demo_setting ssl_port "$tls_port"
        set_demo_setting ssl_auth_tls 1
        set_demo_setting ssl_auth_ssl 1
        set_demo_setting ssl_implicit_ssl 0
        set_demo_setting ssl_cert "$data_dir/demo-cert.pem"
        set_demo_setting ssl_key "$data_dir/demo-key.pem"
        set_demo_setting ssl_pass ""
        echo "Made a self-signed demo certificate; explicit TLS on port $tls_port."
    fi
    echo "Connect with: curl ftp://127.0.0.1:$demo_port/"
    echo "         or:  curl --ssl-reqd -k ftp://127.0.0.1:$tls_port/"
    if [ -f "$data_dir/web-admin-password.txt" ]; then
        echo "Administer the accounts at http://127.0.0.1:4993/ as admin (password in $data_dir/web-admin-password.txt)."
    fi
fi
exec "$build_dir/app/KorvelFtpServer" "$data_dir"
