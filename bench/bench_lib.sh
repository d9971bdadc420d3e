# Shared by the benchmark scripts (sourced): a scratch folder removed at exit with every process
# started into `pids`, a free loopback port, CPU-accounting groups for servers that start a process
# per client, and the peers on loopback: vsftpd, pure-ftpd and nginx.

# bench_begin PREFIX: sets `work` (a new scratch folder) and `pids`, and cleans both up at exit.
bench_begin() {
    work="$(mktemp -d "/tmp/$1.XXXXXX")"
    pids=()
    cpu_groups=()
    trap bench_cleanup EXIT
}

bench_cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    local group
    for group in "${cpu_groups[@]}"; do
        for _ in $(seq 50); do rmdir "$group" 2>/dev/null && break; sleep 0.1; done
    done
    rm -rf "$work"
}

# cpu_group PID NAME: moves the process PID into a CPU-accounting group of its own, which every
# process it starts later joins too, and sets `cpu_usage` to the group's usage file: CPU time
# of the whole tree, processes that ended included (cgroup v1 cpuacct.usage in nanoseconds, or
# v2 cpu.stat's usage_usec). A peer that serves each client in a child it never waits for (its
# SIGCHLD ignored) leaves that time nowhere else. Empty where no group can be made; removed at exit.
cpu_group() {
    local pid="$1" dir file
    cpu_usage=""
    if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
        dir="/sys/fs/cgroup/$(basename "$work")-$2" file=cpu.stat
    elif [ -d /sys/fs/cgroup/cpuacct ]; then
        dir="/sys/fs/cgroup/cpuacct/$(basename "$work")-$2" file=cpuacct.usage
    else
        return 0
    fi
    mkdir "$dir" 2>/dev/null || return 0
    cpu_groups+=("$dir")
    echo "$pid" > "$dir/cgroup.procs" 2>/dev/null || return 0
    cpu_usage="$dir/$file"
}

# machine_load: the cores this benchmark may run on and the machine's load averages, for the first
# and last line of a report (other work on the machine shows in every figure).
machine_load() {
    echo "$(nproc) cores (CPUs $(taskset -pc $$ | sed 's/.*: //')), load $(cut -d' ' -f1-3 /proc/loadavg)"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_vsftpd ROOT [EXTRA_CONFIG_LINE...]: anonymous vsftpd serving ROOT on a free loopback port;
# sets `vport` and `vpid` and returns once the port accepts connections. Run as root (vsftpd drops
# to the "ftp" user).
start_vsftpd() {
    local root="$1"
    shift
    vport="$(free_port)"
    {
        cat <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$vport
background=NO
anonymous_enable=YES
no_anon_password=YES
local_enable=NO
anon_root=$root
seccomp_sandbox=NO
max_clients=0
max_per_ip=0
xferlog_enable=NO
dirmessage_enable=NO
secure_chroot_dir=/var/run/vsftpd/empty
pam_service_name=vsftpd
CONF
        printf '%s\n' "$@"
    } > "$work/vsftpd.conf"
    mkdir -p /var/run/vsftpd/empty
    vsftpd "$work/vsftpd.conf" &
    vpid=$!
    pids+=("$vpid")
    for _ in $(seq 50); do
        (exec 3<>/dev/tcp/127.0.0.1/"$vport") 2>/dev/null && break
        sleep 0.1
    done
}

# start_pureftpd ROOT [OPTION...]: pure-ftpd serving ROOT on a free loopback port to the virtual user "bench"
# (password "secret", running as nobody, chrooted there); sets `pfport` and `pfpid` and returns
# once the port accepts connections. Run as root. The Debian package conflicts with vsftpd's (both
# are an "ftp-server"), and other benchmarks need vsftpd installed: the package is fetched with
# apt-get download and unpacked into the scratch folder instead of being installed.
start_pureftpd() {
    local root="$1" unpacked="$work/pure-ftpd"
    shift
    mkdir -p "$unpacked"
    (cd "$unpacked" && apt-get download -q pure-ftpd >/dev/null 2>&1) || {
        apt-get update -qq && (cd "$unpacked" && apt-get download -q pure-ftpd >/dev/null 2>&1)
    }
    dpkg-deb -x "$unpacked"/pure-ftpd_*.deb "$unpacked"
    pfport="$(free_port)"
    printf 'secret\nsecret\n' | "$unpacked/usr/bin/pure-pw" useradd bench -u 65534 -g 65534 -d "$root" \
        -f "$work/pureftpd.passwd" -F "$work/pureftpd.pdb" -m >/dev/null
    "$unpacked/usr/sbin/pure-ftpd" -S "127.0.0.1,$pfport" -l "puredb:$work/pureftpd.pdb" -E -A -H -4 -u 1 \
        -c 500 -C 500 -I 600 "$@" >/dev/null 2>&1 &
    pfpid=$!
    pids+=("$pfpid")
    for _ in $(seq 50); do
        (exec 3<>/dev/tcp/127.0.0.1/"$pfport") 2>/dev/null && break
        sleep 0.1
    done
}

# start_nginx ROOT: nginx serving the files of ROOT on a free loopback port with one
# worker process, keep-alive, no access log; sets `ngport` and `ngpid` and returns once the port
# accepts connections. Unpacked from its package into the scratch folder like pure-ftpd, so that no
# system service is installed or started.
start_nginx() {
    local root="$1" unpacked="$work/nginx"
    mkdir -p "$unpacked/tmp"
    (cd "$unpacked" && apt-get download -q nginx >/dev/null 2>&1) || {
        apt-get update -qq && (cd "$unpacked" && apt-get download -q nginx >/dev/null 2>&1)
    }
    dpkg-deb -x "$unpacked"/nginx_*.deb "$unpacked"
    chmod a+rx "$work" "$root" && chmod -R a+r "$root"  # its worker runs as nobody
    ngport="$(free_port)"
    cat > "$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $unpacked/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $unpacked/tmp/body;
    proxy_temp_path $unpacked/tmp/proxy;
    fastcgi_temp_path $unpacked/tmp/fastcgi;
    uwsgi_temp_path $unpacked/tmp/uwsgi;
    scgi_temp_path $unpacked/tmp/scgi;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$ngport;
        root $root;
        index index.html;
    }
}
CONF
    "$unpacked/usr/sbin/nginx" -p "$unpacked" -e "$unpacked/error.log" -c "$work/nginx.conf" -g 'daemon off;' &
    ngpid=$!
    pids+=("$ngpid")
    for _ in $(seq 50); do
        (exec 3<>/dev/tcp/127.0.0.1/"$ngport") 2>/dev/null && break
        sleep 0.1
    done
}
