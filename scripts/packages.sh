# Debian 12 packages of the project, installed by name when missing. Sourced by run.sh and test.sh.

# What the program needs to build and run.
KORVEL_BUILD_PACKAGES=(
    g++ cmake ninja-build pkg-config
    libboost1.81-dev libboost-url1.81-dev
    libssl-dev zlib1g-dev libutf8proc-dev libsodium-dev qt6-base-dev
    openssl
)
# What the tests need on top: the test framework, real clients nobody here wrote (headless
# Chromium driven by Selenium for the web pages), clang with its libFuzzer runtime for the fuzz
# targets, and what builds and checks the Debian package (CPack calls dpkg-shlibdeps and file;
# lintian, systemd-analyze, desktop-file-validate check the result; the scratch install needs
# what the package depends on).
KORVEL_TEST_PACKAGES=(
    googletest libgtest-dev libgmock-dev
    curl lftp python3 openssl xvfb tftp-hpa atftp procps
    wget tnftp inetutils-ftp
    chromium chromium-driver python3-selenium
    clang libclang-rt-dev
    dpkg-dev file lintian systemd desktop-file-utils adduser
    # The window test: a display (Xvfb; xvfb-run needs xauth), a font, a session bus with the
    # accessibility bus, and Python's bindings to drive the window through it.
    xauth fonts-dejavu-core dbus-daemon at-spi2-core gir1.2-atspi-2.0 python3-gi
)

# ensure_packages PACKAGE...: installs the missing ones with apt-get (as root, or through sudo).
ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    local run_as_root=()
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1; then
            run_as_root=(sudo)
        else
            echo "Missing Debian packages: ${missing[*]}" >&2
            echo "Installing them needs root: run this script as root or install sudo." >&2
            return 1
        fi
    fi
    echo "Installing Debian packages: ${missing[*]}"
    "${run_as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${run_as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
