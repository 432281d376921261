# Shared install step of scripts/run, scripts/test and scripts/bench.
# Sourced, not run: `ensure_packages NAME...` installs whatever Debian package is missing.

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

_apt_updated=0
ensure_packages() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installation des paquets manquants : ${missing[*]}"
    if [ "$_apt_updated" -eq 0 ]; then
        as_root apt-get update -qq
        _apt_updated=1
    fi
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What building the program needs.
BUILD_PACKAGES=(
    build-essential cmake ninja-build pkg-config ca-certificates
    qt6-base-dev libgl-dev
    libmicrohttpd-dev libarchive-dev libcurl4-openssl-dev zlib1g-dev
    libqrcodegencpp-dev nlohmann-json3-dev
)
# What running it with a proper look needs (emoji and a font with the glyphs; Qt's WebP reader
# for the previews of .webp pictures).
RUN_PACKAGES=(fonts-noto-color-emoji fonts-dejavu-core qt6-image-formats-plugins)
# What the tests need on top.
TEST_PACKAGES=(
    libgtest-dev libgmock-dev libzxing-dev zbar-tools
    xvfb xauth curl python3 unzip libarchive-tools openssl
    chromium
    clang libclang-rt-14-dev
    imagemagick
)

# What scripts/bench needs on top: curl as the client, nginx as the peer.
BENCH_PACKAGES=(curl nginx python3 imagemagick qt6-image-formats-plugins)

# Node.js may come from elsewhere than Debian (with its own npm): install Debian's only when
# the command is missing, or apt refuses the conflicting pair.
ensure_node() {
    command -v node >/dev/null 2>&1 || ensure_packages nodejs
    command -v npm >/dev/null 2>&1 || ensure_packages npm
}

# What scripts/test-windows needs: the MinGW-w64 cross compiler, Wine to run the tests, the
# tools to unpack Debian's source packages, GoogleTest's sources, and NSIS for the installer.
WINDOWS_PACKAGES=(
    g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
    wine wine64 dpkg-dev googletest nsis curl python3 libarchive-tools
)
# What scripts/package-windows needs on top to start the Windows program and look at it: a
# virtual screen, a hand on its mouse, keyboard and clipboard, a screenshot, a QR decoder, and
# fonts Wine can fall back to for accents and emoji.
WINDOWS_CHECK_PACKAGES=(
    xvfb xauth xdotool xclip imagemagick zbar-tools fonts-noto-color-emoji fonts-dejavu-core
)
