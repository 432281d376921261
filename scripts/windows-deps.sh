# Shared by scripts/test-windows and scripts/package-windows. Sourced, not run, from the
# repository's root after scripts/deps.sh: the MinGW-w64 builds of the libraries Debian has no
# Windows build of, made from Debian's own source packages once per version into a prefix kept
# between runs (PLOVARIN_WIN_DEPS, by default under ~/.cache).
ROOT=$PWD
DEPS_DIR=$(realpath -m "${PLOVARIN_WIN_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/plovarin/mingw-w64}")
PREFIX=$DEPS_DIR/prefix
SRC=$DEPS_DIR/src
HOST=x86_64-w64-mingw32
JOBS=$(nproc)
# Raise when the way a dependency is built changes, so the cached build is made anew.
RECIPE=1
mkdir -p "$PREFIX" "$SRC"

elapsed() { echo "$(($(date +%s) - $1)) s"; }

# ---- Dependencies -------------------------------------------------------------------------

# candidate, deb_src_on/off and fetch_source (into $SRC) come from scripts/deps.sh.
stamp_of() { echo "$PREFIX/.built-$1-$(candidate "$2")-r$RECIPE"; }

# With our fixes on top (scripts/deps.sh), so the stamp names them too.
microhttpd_stamp() { echo "$(stamp_of microhttpd libmicrohttpd-dev)-$(mhd_fixes_id)"; }

build_microhttpd() {
    local stamp dir
    stamp=$(microhttpd_stamp)
    [ -f "$stamp" ] && return 0
    dir=$(fetch_microhttpd_source)
    # A DLL (LGPL). "auto" picks Windows' own threads on MinGW (this configure's "w32" choice
    # is broken), so it needs no winpthread beside it.
    (cd "$dir" && ./configure -q --host=$HOST --prefix="$PREFIX" --enable-shared --disable-static \
        --with-threads=auto "${MHD_CONFIGURE[@]}" LDFLAGS=-static-libgcc &&
        make -s -j"$JOBS" -C src/microhttpd install && make -s -C src/include install &&
        make -s install-pkgconfigDATA)
    rm -f "$PREFIX"/.built-microhttpd-*
    touch "$stamp"
}

build_curl() {
    local stamp dir
    stamp=$(stamp_of curl libcurl4-openssl-dev)
    [ -f "$stamp" ] && return 0
    dir=$(fetch_source libcurl4-openssl-dev)
    # Static, HTTP(S) only, TLS through Windows' schannel. Its CMake build exports a package
    # that carries CURL_STATICLIB and the system libraries to link.
    cmake -S "$dir" -B "$dir/build-mingw" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DPLOVARIN_MINGW_PREFIX="$PREFIX" \
        -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
        -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF \
        -DUSE_LIBIDN2=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF -DCURL_ZSTD=OFF -DCURL_BROTLI=OFF \
        -DENABLE_UNICODE=ON -DPICKY_COMPILER=OFF >/dev/null
    cmake --build "$dir/build-mingw" --parallel "$JOBS" >/dev/null
    cmake --install "$dir/build-mingw" >/dev/null
    rm -f "$PREFIX"/.built-curl-*
    touch "$stamp"
}

build_gtest() {
    local stamp="$PREFIX/.built-gtest-$(candidate googletest)-r$RECIPE"
    [ -f "$stamp" ] && return 0
    rm -rf "$SRC/googletest-build"
    cmake -S /usr/src/googletest -B "$SRC/googletest-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DPLOVARIN_MINGW_PREFIX="$PREFIX" \
        -DCMAKE_INSTALL_PREFIX="$PREFIX" -Dgtest_disable_pthreads=ON >/dev/null
    cmake --build "$SRC/googletest-build" --parallel "$JOBS" >/dev/null
    cmake --install "$SRC/googletest-build" >/dev/null
    rm -f "$PREFIX"/.built-gtest-*
    touch "$stamp"
}

build_qrcodegen() {
    local stamp dir src
    stamp=$(stamp_of qrcodegen libqrcodegencpp-dev)
    [ -f "$stamp" ] && return 0
    dir=$(fetch_source libqrcodegencpp-dev --upstream-ok)
    # One source file, made into the static library the share code links by name.
    src=$(find "$dir" -name qrcodegen.cpp -path '*cpp*' | head -n 1)
    $HOST-g++-posix -std=c++17 -O2 -c "$src" -o "$dir/qrcodegen.o"
    mkdir -p "$PREFIX/include/qrcodegen" "$PREFIX/lib"
    rm -f "$PREFIX/lib/libqrcodegencpp.a"
    $HOST-ar rcs "$PREFIX/lib/libqrcodegencpp.a" "$dir/qrcodegen.o"
    cp "${src%.cpp}.hpp" "$PREFIX/include/qrcodegen/"
    rm -f "$PREFIX"/.built-qrcodegen-*
    touch "$stamp"
}

# nlohmann-json is headers only: the host's copy serves, placed in the prefix so the cross
# build never looks into /usr/include.
copy_json() {
    mkdir -p "$PREFIX/include" "$PREFIX/share/cmake"
    rm -rf "$PREFIX/include/nlohmann" "$PREFIX/share/cmake/nlohmann_json"
    cp -r /usr/include/nlohmann "$PREFIX/include/"
    cp -r /usr/share/cmake/nlohmann_json "$PREFIX/share/cmake/"
}

# Each build's output goes to its own log (run_logged, scripts/deps.sh).
quietly() { run_logged "$DEPS_DIR/$1.log" "$@"; }


# build_windows_deps: every library above, each built only when its version changed. Two
# scripts started at once take turns, so a cache is never built twice at the same time.
build_windows_deps() {
    local t stamp
    t=$(date +%s)
    exec 9>"$DEPS_DIR/.lock"
    flock 9
    # Debian's sources are switched on once, here, when some library has to be built.
    for stamp in "$(microhttpd_stamp)" "$(stamp_of curl libcurl4-openssl-dev)" \
        "$(stamp_of qrcodegen libqrcodegencpp-dev)"; do
        [ -f "$stamp" ] || { deb_src_on; break; }
    done
    quietly build_microhttpd
    quietly build_curl
    quietly build_qrcodegen
    quietly build_gtest
    copy_json
    if [ "$_deb_src_on" -eq 1 ]; then deb_src_off; fi
    flock -u 9
    exec 9>&-
    echo "Dépendances Windows prêtes : $(elapsed "$t")"
}

# ---- Qt -----------------------------------------------------------------------------------

# Qt's base module for Windows, from Debian's qt6-base sources, with Debian's own host tools of
# the same version (moc, rcc, uic) doing the build-time work. It has its own prefix and lock:
# the slow build (most of an hour on two cores) runs apart from the small libraries.
QT_PREFIX=$DEPS_DIR/qt6
QT_RECIPE=2
qt_stamp() { echo "$QT_PREFIX/.built-qt6-base-$(candidate qt6-base-dev)-r$QT_RECIPE"; }
qt_ready() { [ -f "$(qt_stamp)" ]; }

build_qt() {
    local stamp dir build t
    stamp=$(qt_stamp)
    [ -f "$stamp" ] && return 0
    t=$(date +%s)
    dir=$(fetch_source qt6-base-dev)
    build=$SRC/qt6-base-build
    rm -rf "$build" "$QT_PREFIX"
    # The program needs Widgets alone: every other module is off, and so are OpenGL (the
    # window paints with the raster engine; said through Qt's own "opengl=no" input, as with the
    # feature alone the run-time choice of a GL library stays on and the Windows platform plugin
    # fails to build), Vulkan and tablets (Debian's sources lack the Wintab headers). PNG is in
    # QtGui; JPEG and GIF are plugins (GIF for the previews of .gif pictures, as on Linux).
    # Fonts go through DirectWrite. Qt's own copies of zlib, libpng, libjpeg, PCRE2 and HarfBuzz
    # are used, never the host's.
    PKG_CONFIG_LIBDIR=/nonexistent PKG_CONFIG_PATH='' nice -n 15 cmake -S "$dir" -B "$build" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
        -DCMAKE_INSTALL_PREFIX="$QT_PREFIX" -DCMAKE_CXX_COMPILER_LAUNCHER="$(command -v ccache || true)" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/cmake" \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DBUILD_SHARED_LIBS=ON \
        -DFEATURE_pkg_config=OFF -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF \
        -DFEATURE_testlib=OFF -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
        -DINPUT_opengl=no -DFEATURE_opengl=OFF -DFEATURE_vulkan=OFF -DFEATURE_tabletevent=OFF \
        -DFEATURE_directwrite=ON -DFEATURE_freetype=OFF -DFEATURE_fontconfig=OFF \
        -DFEATURE_png=ON -DFEATURE_jpeg=ON -DFEATURE_gif=ON \
        -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF \
        -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_doubleconversion=OFF \
        -DFEATURE_system_textmarkdownreader=OFF -DFEATURE_system_libb2=OFF
    nice -n 15 cmake --build "$build" --parallel "$JOBS"
    nice -n 15 cmake --install "$build"
    rm -rf "$build"
    touch "$stamp"
    echo "Qt construit en $(elapsed "$t")"
}

# Qt's WebP plugin, for the previews of .webp pictures as on Linux: from Debian's
# qt6-imageformats sources, which carry libwebp in src/3rdparty (used here, never the host's),
# built against the Qt above. Only the plugin is made and put into Qt's plugins folder; the
# module's other formats stay out. Its stamp lives in the Qt prefix, so a new Qt makes it anew.
QT_WEBP_RECIPE=1
qt_webp_stamp() {
    echo "$QT_PREFIX/.built-qt6-webp-$(candidate qt6-image-formats-plugins)-r$QT_WEBP_RECIPE"
}

build_qt_webp() {
    local stamp dir build
    stamp=$(qt_webp_stamp)
    [ -f "$stamp" ] && return 0
    dir=$(fetch_source qt6-image-formats-plugins)
    [ -f "$dir/src/3rdparty/libwebp/src/webp/decode.h" ] || {
        echo "libwebp manque dans les sources de qt6-imageformats ($dir)" >&2
        return 1
    }
    build=$SRC/qt6-imageformats-build
    rm -rf "$build"
    PKG_CONFIG_LIBDIR=/nonexistent PKG_CONFIG_PATH='' nice -n 15 cmake -S "$dir" -B "$build" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$QT_PREFIX/lib/cmake/Qt6/qt.toolchain.cmake" \
        -DQT_CHAINLOAD_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
        -DCMAKE_C_COMPILER_LAUNCHER="$(command -v ccache || true)" \
        -DCMAKE_CXX_COMPILER_LAUNCHER="$(command -v ccache || true)" \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
        -DFEATURE_webp=ON -DFEATURE_system_webp=OFF -DFEATURE_tiff=OFF -DFEATURE_jasper=OFF -DFEATURE_mng=OFF
    nice -n 15 cmake --build "$build" --parallel "$JOBS" --target QWebpPlugin
    # The build tree mirrors the layout of Qt's prefix; the DLL is found by name.
    local dll
    dll=$(find "$build" -name qwebp.dll | head -n 1)
    [ -n "$dll" ] || { echo "qwebp.dll introuvable dans $build" >&2; return 1; }
    # The same place under the Qt prefix (plugins/imageformats/qwebp.dll).
    mkdir -p "$(dirname "$QT_PREFIX/${dll#"$build"/}")"
    cp "$dll" "$QT_PREFIX/${dll#"$build"/}"
    rm -rf "$build"
    rm -f "$QT_PREFIX"/.built-qt6-webp-*
    touch "$stamp"
}

# qt_progress LOG PID: while PID runs, says every few minutes how far the build logged in LOG
# has gone (ninja's "[done/total]"), so an hour of building doesn't look like a hang.
qt_progress() {
    local log=$1 pid=$2 start=$SECONDS last=$SECONDS step
    while kill -0 "$pid" 2>/dev/null; do
        sleep 15 >/dev/null 2>&1
        [ $((SECONDS - last)) -ge 180 ] || continue
        last=$SECONDS
        step=$(tail -c 4000 "$log" 2>/dev/null | grep -o '^\[[0-9]*/[0-9]*\]' | tail -n 1 | tr -d '[]')
        if [ -n "$step" ]; then
            echo "Qt pour Windows : étape ${step%/*} sur ${step#*/} ($(((SECONDS - start) / 60)) min)"
        else
            echo "Qt pour Windows : préparation ($(((SECONDS - start) / 60)) min)"
        fi
    done
}

# build_windows_qt: Qt once per version; a second script started meanwhile waits for it (and
# hears how far it has gone).
build_windows_qt() {
    local t progress
    t=$(date +%s)
    exec 8>"$DEPS_DIR/.qt.lock"
    if ! flock -n 8; then
        echo "Qt pour Windows est en cours de construction par un autre script : attente (journal : $DEPS_DIR/build_qt.log)"
        qt_progress "$DEPS_DIR/build_qt.log" $$ &
        progress=$!
        flock 8
        kill "$progress" 2>/dev/null || true
    fi
    if ! qt_ready; then
        echo "Construction de Qt pour Windows (une seule fois par version ; journal : $DEPS_DIR/build_qt.log)"
        qt_progress "$DEPS_DIR/build_qt.log" $$ &
        progress=$!
        quietly build_qt
        kill "$progress" 2>/dev/null || true
    fi
    if [ ! -f "$(qt_webp_stamp)" ]; then
        echo "Module WebP de Qt pour Windows (journal : $DEPS_DIR/build_qt_webp.log)"
        quietly build_qt_webp
    fi
    flock -u 8
    exec 8>&-
    echo "Qt pour Windows prêt : $(elapsed "$t")"
}
