# Shared by the scripts: the packages the station needs, installed only when missing.
CORVANE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

CORVANE_BUILD_PACKAGES=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-base-private-dev qcoro-qt6-dev libssl-dev libsodium-dev libqt6sql6-sqlite libqt6sql6-odbc libgl-dev
    unixodbc unixodbc-dev odbc-postgresql tdsodbc libpq-dev
    postgresql fonts-liberation xvfb xauth x11-apps libxcb1-dev qt6-qpa-plugins libjpeg-dev iproute2 libcap2-bin
    procps adduser util-linux systemd openssl inotify-tools
    prometheus prometheus-node-exporter curl
)
# scripts/install-test also needs these (the root it boots gets its own packages from apt). Only
# systemd-container itself: its recommended libnss-mymachines would edit this machine's nsswitch.conf.
CORVANE_INSTALL_TEST_PACKAGES=(mmdebstrap systemd-container lintian piuparts dpkg-dev git python3 ccache)

ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages: ${missing[*]}. Run as root, or install them with apt-get." >&2
        return 1
    fi
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Configures and builds into the given folder with the given extra CMake arguments.
build_tree() {
    local dir="$1"
    shift
    cmake -S "$CORVANE_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j"$(nproc)"
}
