# Shared install step of scripts/run, scripts/test and scripts/bench.
# Sourced, not run: `ensure_packages NAME...` installs whatever Debian package is missing.

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Another apt or dpkg at work (an unattended upgrade, another script's install) holds its locks:
# an install waits for them (apt says so) instead of failing at once, and so does apt_update,
# whose lists lock apt itself doesn't wait for: up to 15 minutes each.
APT_WAIT=(-o DPkg::Lock::Timeout=900)
apt_update() {
    local end=$((SECONDS + 900)) out
    while ! out=$(as_root apt-get "${APT_WAIT[@]}" update -qq 2>&1); do
        if ! grep -q "Could not get lock" <<<"$out" || [ "$SECONDS" -ge "$end" ]; then
            echo "$out" >&2
            return 1
        fi
        echo "apt est occupé par un autre programme : nouvel essai dans 10 s"
        sleep 10
    done
    if [ -n "$out" ]; then echo "$out"; fi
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
        apt_update
        _apt_updated=1
    fi
    as_root env DEBIAN_FRONTEND=noninteractive apt-get "${APT_WAIT[@]}" install -y -qq --no-install-recommends \
        "${missing[@]}"
}

# What building the program needs. libmicrohttpd is built from Debian's source package with our
# fixes (ensure_microhttpd below): dpkg-dev fetches and unpacks it.
BUILD_PACKAGES=(
    build-essential cmake ninja-build pkg-config ca-certificates dpkg-dev
    qt6-base-dev libgl-dev
    libcurl4-openssl-dev zlib1g-dev
    libqrcodegencpp-dev nlohmann-json3-dev
)
# What running it with a proper look needs (emoji and a font with the glyphs; Qt's WebP reader
# for the previews of .webp pictures; Qt's own French texts for its dialogs and buttons).
RUN_PACKAGES=(fonts-noto-color-emoji fonts-dejavu-core qt6-image-formats-plugins qt6-translations-l10n)
# What the tests need on top.
TEST_PACKAGES=(
    libgtest-dev libgmock-dev libzxing-dev zbar-tools
    xvfb xauth curl python3 unzip libarchive-tools openssl
    chromium
    clang libclang-rt-14-dev
    imagemagick
)

# What scripts/bench needs on top: curl as the client, nginx as the peer; for the emulated phone
# link, iperf3 for its capacity, ip and sysctl for its namespaces (the link case also takes
# chromium and node, as the page tests do).
BENCH_PACKAGES=(curl nginx python3 imagemagick qt6-image-formats-plugins iperf3 iproute2 procps)

# Node.js may come from elsewhere than Debian (with its own npm): install Debian's only when
# the command is missing, or apt refuses the conflicting pair.
ensure_node() {
    command -v node >/dev/null 2>&1 || ensure_packages nodejs
    command -v npm >/dev/null 2>&1 || ensure_packages npm
}

# What scripts/test-windows needs: the MinGW-w64 cross compiler, Wine to run the tests, the
# tools to unpack Debian's source packages, GoogleTest's sources, NSIS for the installer, and
# Qt's French texts (the same file serves Windows: the package ships it beside the program).
WINDOWS_PACKAGES=(
    g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
    wine wine64 dpkg-dev googletest nsis curl python3 libarchive-tools qt6-translations-l10n
)
# What scripts/package-windows needs on top to start the Windows program and look at it: a
# virtual screen, a hand on its mouse, keyboard and clipboard, a screenshot, a QR decoder, and
# fonts Wine can fall back to for accents and emoji.
WINDOWS_CHECK_PACKAGES=(
    xvfb xauth xdotool xclip imagemagick zbar-tools fonts-noto-color-emoji fonts-dejavu-core
)

# ---- Debian's source packages --------------------------------------------------------------

# The version apt would give of a binary package; its source package is fetched by that name.
candidate() { apt-cache policy "$1" | sed -n 's/^ *Candidate: //p'; }

# One file per run: two scripts fetching at once never remove each other's.
SRC_LIST=/etc/apt/sources.list.d/plovarin-deb-src-$$.sources
_deb_src_on=0
deb_src_off() { as_root rm -f "$SRC_LIST"; _deb_src_on=0; }
# Debian's source packages, through a sources file of our own that goes away afterwards.
deb_src_on() {
    [ "$_deb_src_on" -eq 1 ] && return 0
    trap deb_src_off EXIT
    local f
    {
        for f in /etc/apt/sources.list.d/*.sources; do
            [ -f "$f" ] || continue
            case "$f" in */plovarin-deb-src*) continue ;; esac
            sed -n 's/^Types:.*\bdeb\b.*$/Types: deb-src/p;/^Types:/!p' "$f"
            echo
        done
    } | as_root tee "$SRC_LIST" >/dev/null
    if [ -f /etc/apt/sources.list ]; then
        local line
        while read -r line; do
            # deb [opts] URI SUITE COMPONENTS...
            set -- $line
            [ "$1" = deb ] || continue
            shift
            case "$1" in \[*) shift ;; esac
            printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n\n' "$1" "$2" "${*:3}"
        done </etc/apt/sources.list | as_root tee -a "$SRC_LIST" >/dev/null
    fi
    apt_update
    _deb_src_on=1
}

# fetch_source BINARY [--upstream-ok]: unpacks (with Debian's patches) the source package of
# BINARY's candidate version into $SRC and prints the folder. With --upstream-ok, a package
# whose Debian part the mirror lacks is unpacked from its upstream tarball alone (for one whose
# Debian changes are packaging only).
fetch_source() {
    deb_src_on
    local work="$SRC/$1"
    rm -rf "$work" && mkdir -p "$work"
    if (cd "$work" && apt-get source -qq "$1=$(candidate "$1")" >apt-source.log 2>&1); then
        find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1
    elif [ "${2:-}" = --upstream-ok ] && compgen -G "$work/*.orig.tar.*" >/dev/null; then
        mkdir "$work/upstream" && tar -xf "$work"/*.orig.tar.* -C "$work/upstream"
        find "$work/upstream" -mindepth 1 -maxdepth 1 -type d | head -n 1
    else
        cat "$work/apt-source.log" >&2
        return 1
    fi
}

# ---- libmicrohttpd --------------------------------------------------------------------------

# Debian's libmicrohttpd with the fixes of packaging/libmicrohttpd/ on top, for Linux here and
# for Windows in scripts/windows-deps.sh. A build is known by the library's version and a hash
# of the fixes, so changing either makes it anew.
MHD_PATCHES=$PWD/packaging/libmicrohttpd
mhd_fixes_id() { cat "$MHD_PATCHES"/*.patch | sha256sum | cut -c1-12; }
# fetch_microhttpd_source: fetch_source, then the fixes in name order; prints the folder.
fetch_microhttpd_source() {
    local dir p
    dir=$(fetch_source libmicrohttpd-dev)
    for p in "$MHD_PATCHES"/*.patch; do
        patch -d "$dir" -p1 -s --forward --batch --no-backup-if-mismatch <"$p" >&2
    done
    echo "$dir"
}
# What both builds leave out: TLS (the server speaks plain HTTP), the test client, the manual.
MHD_CONFIGURE=(--disable-https --disable-curl --disable-doc --disable-examples)

# run_logged LOG COMMAND...: a build step's output goes to LOG, shown only when it fails, which
# ends the script. The subshell keeps "set -e" in force inside the step (a function tested with
# || or if would run without it).
run_logged() {
    local log=$1 rc
    shift
    set +e
    (set -e; "$@") >"$log" 2>&1
    rc=$?
    set -e
    if [ "$rc" -ne 0 ]; then
        tail -n 60 "$log"
        echo "Échec de la construction : $1 (journal : $log)" >&2
        exit 1
    fi
}

# build_linux_microhttpd PREFIX: Debian's sources with our fixes, a static library in PREFIX,
# compiled with Debian's own flags (stack protector, fortified calls) as its package is.
MHD_LINUX_RECIPE=2
build_linux_microhttpd() {
    local dir
    deb_src_on
    dir=$(fetch_microhttpd_source)
    rm -rf "$1"
    cd "$dir"
    ./configure -q --prefix="$1" --enable-static --disable-shared --with-pic "${MHD_CONFIGURE[@]}" \
        CFLAGS="$(dpkg-buildflags --get CFLAGS)" CPPFLAGS="$(dpkg-buildflags --get CPPFLAGS)"
    make -s -j"$(nproc)" -C src/microhttpd install
    make -s -C src/include install
    rm -rf "$SRC"
}

# ensure_microhttpd: the Linux build, kept between runs (under ~/.cache, or PLOVARIN_LINUX_DEPS)
# and made when missing; sets MHD_CMAKE to what CMake needs to use it.
ensure_microhttpd() {
    local deps prefix version stamp SRC
    deps=$(realpath -m "${PLOVARIN_LINUX_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/plovarin/linux}")
    prefix=$deps/microhttpd
    version=$(candidate libmicrohttpd-dev)
    case "$version" in "" | "(none)") apt_update; version=$(candidate libmicrohttpd-dev) ;; esac
    stamp=$prefix/.built-$version-$(mhd_fixes_id)-r$MHD_LINUX_RECIPE
    MHD_CMAKE=(-DPLOVARIN_MICROHTTPD_PREFIX="$prefix")
    mkdir -p "$deps"
    [ -f "$stamp" ] && return 0
    # Two scripts started at once: the second waits for the first one's build.
    exec 7>"$deps/.microhttpd.lock"
    flock 7
    if [ ! -f "$stamp" ]; then
        echo "Construction de libmicrohttpd (une seule fois par version ; journal : $deps/microhttpd.log)"
        SRC=$deps/src
        # In a subshell, so the Debian-source list it switches on goes with it, even on failure.
        run_logged "$deps/microhttpd.log" build_linux_microhttpd "$prefix"
        touch "$stamp"
    fi
    flock -u 7
    exec 7>&-
}
