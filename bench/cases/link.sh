# The page over an emulated phone link (../shared/linkemu beside the clone): the program in
# network namespace plv_pc, Chromium (the page tests' phone context) and curl in plv_phone, for
# the Wi-Fi and 4G profiles. Goodput ÷ the link's 4-stream capacity (iperf3, same run) for the
# page sending 100 photos of 3 MiB (20 on 4G), 500 files of 64 KiB (Wi-Fi) and one video
# (400 MiB, 100 MiB on 4G), beside bare XHRs from the same Chromium and curl; the viewer's time
# to a sharp photo after a swipe; the receive tab's first screen with video cards; on 4G, the
# video again with the link cut for 20 s half-way (it must resume by itself). One pass.
#
#   scripts/bench link
#   BENCH_LINK_PROFILES=wifi scripts/bench link     one profile (default "wifi 4g")
#   BENCH_LINK_QUICK=1 scripts/bench link           a tenth of the files, shorter iperf3 runs
#   BENCH_LINK_CPU_SLOWDOWN=4                       Chromium's processor 4 times slower (a phone's)
#   BENCH_LINK_CUT_S=0                              no cut (20 s by default on 4G)
#   BENCH_LINK_VIEWER_PHOTOS=6 BENCH_LINK_DWELL_MS=2000   photos swiped through, time on each
#
# Needs root and TAP devices (/dev/net/tun): without them it says so and measures nothing. The
# link has one user at a time: the run waits for /tmp/plv-link.lock (BENCH_LINK_LOCK_WAIT
# seconds, 3600 by default).
link_case() {
    local case_name="lien émulé"
    local emu=${BENCH_LINK_EMU:-$(dirname "$(pwd)")/shared/linkemu}
    local skip=""
    if [ "$(id -u)" -ne 0 ]; then
        skip="il faut être root (espaces de noms réseau, périphériques TAP)"
    elif [ ! -c /dev/net/tun ]; then
        skip="/dev/net/tun manque (pas de périphériques TAP)"
    elif [ ! -f "$emu/net.sh" ] || [ ! -f "$emu/linkemu.c" ]; then
        skip="l'émulateur de lien manque ($emu)"
    elif ! command -v ip >/dev/null || ! command -v flock >/dev/null; then
        skip="ip ou flock manque"
    fi
    if [ -n "$skip" ]; then
        bench_log "$case_name : ignoré : $skip"
        return 0
    fi
    ensure_packages chromium
    ensure_node
    [ -d tests/page/node_modules/playwright-core ] || (cd tests/page && npm ci --no-audit --no-fund >/dev/null)

    # The files sent, made once per bench (incompressible, as phone photos and videos are).
    local in=$BENCH_INPUTS/link i
    mkdir -p "$in/photos" "$in/small" "$in/viewer" "$in/clips"
    for i in $(seq -w 1 100); do make_random_file "$in/photos/IMG_$i.jpg" $((3 * 1024 * 1024)); done
    for i in $(seq -w 1 500); do make_random_file "$in/small/DOC_$i.bin" 65536; done
    for i in 400 100 40 10; do make_random_file "$in/VID_${i}M.mp4" $((i * 1024 * 1024)); done
    # 12-megapixel camera JPEGs of about 4 MiB for the viewer, as bench/cases/preview.sh makes
    # them, and a real video clip (recorded by the browser) for the video cards.
    local convert=/usr/bin/convert
    [ -x "$convert" ] || convert=convert
    for i in 1 2 3 4 5 6; do
        [ -f "$in/viewer/PXL_000$i.jpg" ] || "$convert" -size 4000x3000 \
            "gradient:hsl($((i * 60)),60%,50%)-hsl($((i * 60 + 120)),60%,40%)" \
            -attenuate 0.4 +noise Gaussian -quality 90 "$in/viewer/PXL_000$i.jpg"
    done
    if [ ! -f "$in/clip.webm" ]; then
        BENCH_SERVER=$BENCH_SERVER BENCH_TEMPLATES=$BENCH_TEMPLATES timeout 180 node bench/link/client.mjs make-video "$in/clip.webm" ||
            bench_fail "$case_name : la vidéo d'essai n'a pas pu être faite"
    fi
    for i in 1 2 3 4; do [ -e "$in/clips/VID_000$i.webm" ] || cp "$in/clip.webm" "$in/clips/VID_000$i.webm"; done

    bench_log "$case_name : en attente du lien (/tmp/plv-link.lock)"
    BENCH_LINK_EMU=$emu BENCH_LINK_INPUTS=$in BENCH_LINK_PROFILES=${BENCH_LINK_PROFILES:-wifi 4g} \
        flock -o -w "${BENCH_LINK_LOCK_WAIT:-3600}" /tmp/plv-link.lock \
        timeout --kill-after=30 7200 bash bench/link/run.sh ||
        bench_fail "$case_name : la mesure sur le lien a échoué (voir plus haut)"
    clear_folder "$BENCH_SEND"
    clear_folder "$BENCH_RECEPTION"
}
link_case
