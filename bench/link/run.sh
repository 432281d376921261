#!/usr/bin/env bash
# One run of the bench over the emulated phone link, for each profile of BENCH_LINK_PROFILES:
# the namespaces and the emulator up, the link's capacity measured by iperf3 (1 and 4 streams,
# phone to PC and PC to phone), standalone_server in plv_pc on the PC's address, then
# bench/link/client.mjs in plv_phone. Everything started here is stopped on the way out and the
# link brought down, even after a failure or a signal.
#
# Run by bench/cases/link.sh under `flock /tmp/plv-link.lock` (one user of the link at a time),
# with what scripts/bench exports and BENCH_LINK_EMU (the linkemu folder), BENCH_LINK_INPUTS (the
# files bench/cases/link.sh made), BENCH_LINK_PROFILES and BENCH_LINK_QUICK; its rows go to the
# bench's results.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
SERVER_HOST=10.77.3.1
SERVER_IN=(ip netns exec plv_pc)
CLIENT_IN=(ip netns exec plv_phone)
IPERF_PORT=5201
export LINKEMU_WORK=$BENCH_WORK/linkemu
net() { bash "$BENCH_LINK_EMU/net.sh" "$@"; }

old_congestion=$(sysctl -n net.ipv4.tcp_allowed_congestion_control)
teardown() {
    local ns pids
    bench_cleanup
    for ns in plv_phone plv_pc; do
        pids=$(ip netns pids "$ns" 2>/dev/null || true)
        [ -n "$pids" ] && kill $pids 2>/dev/null
    done
    sleep 1
    for ns in plv_phone plv_pc; do
        pids=$(ip netns pids "$ns" 2>/dev/null || true)
        [ -n "$pids" ] && kill -9 $pids 2>/dev/null
    done
    net down >/dev/null 2>&1 || true
    sysctl -qw net.ipv4.tcp_allowed_congestion_control="$old_congestion" || true
    return 0
}
trap teardown EXIT
trap 'exit 1' TERM INT

# bg_wait CMD...: runs CMD and waits for it in a way a signal interrupts (a trap waits for a
# command in the foreground to end).
bg_wait() {
    "$@" &
    wait $!
}

if ip netns list | grep -Eq '^plv_(pc|phone)( |$)'; then
    bench_fail "les espaces de noms plv_pc / plv_phone existent déjà : un autre utilisateur du lien ?"
fi
sysctl -qw net.ipv4.tcp_allowed_congestion_control="reno bbr cubic"
net up
[ -f "$LINKEMU_WORK/linkemu.pid" ] && kill -0 "$(cat "$LINKEMU_WORK/linkemu.pid")" 2>/dev/null ||
    bench_fail "l'émulateur de lien n'a pas démarré : $(cat "$LINKEMU_WORK/linkemu.log" 2>/dev/null)"

"${SERVER_IN[@]}" iperf3 -s -B "$SERVER_HOST" -p "$IPERF_PORT" >"$BENCH_WORK/iperf3-server.log" 2>&1 &

# iperf_bps up|down STREAMS SECONDS: the receiver's goodput in bit/s.
iperf_bps() {
    local reverse=() out=$BENCH_WORK/iperf3.json
    [ "$1" = down ] && reverse=(-R)
    bg_wait "${CLIENT_IN[@]}" timeout $(($3 + 30)) iperf3 -c "$SERVER_HOST" -p "$IPERF_PORT" -t "$3" -P "$2" \
        "${reverse[@]}" -J >"$out" || bench_fail "iperf3 ($1, $2 flux) a échoué : $(head -c 300 "$out")"
    python3 -c 'import json, sys; print(int(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]))' "$out"
}
mbit() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }

for profile in $BENCH_LINK_PROFILES; do
    case "$profile" in
    wifi) label="lien Wi-Fi émulé" photos=100 small=500 video=VID_400M.mp4 seconds=10 cut=0 ;;
    4g) label="lien 4G émulé" photos=20 small=0 video=VID_100M.mp4 seconds=20 cut=${BENCH_LINK_CUT_S:-20} ;;
    *) bench_fail "profil inconnu : $profile (wifi ou 4g)" ;;
    esac
    viewer=${BENCH_LINK_VIEWER_PHOTOS:-6}
    if [ "${BENCH_LINK_QUICK:-0}" = 1 ]; then
        photos=$((photos / 10)) small=$((small / 10)) seconds=5 video=${video/00M/0M} viewer=3
    fi
    net "$profile"
    sleep 1
    bench_log "$label : capacité du lien (iperf3, $seconds s par mesure)"
    # Wait for iperf3's server to listen (its first client may come before).
    for _ in $(seq 50); do
        "${CLIENT_IN[@]}" timeout 5 iperf3 -c "$SERVER_HOST" -p "$IPERF_PORT" -t 1 -J >/dev/null 2>&1 && break
        sleep 0.2
    done
    up1=$(iperf_bps up 1 "$seconds")
    up4=$(iperf_bps up 4 "$seconds")
    down1=$(iperf_bps down 1 "$seconds")
    down4=$(iperf_bps down 4 "$seconds")
    bench_row "$label" "iperf3 phone → PC, 1 / 4 streams" "$(mbit "$up1") / $(mbit "$up4") Mbit/s"
    bench_row "$label" "iperf3 PC → phone, 1 / 4 streams" "$(mbit "$down1") / $(mbit "$down4") Mbit/s"
    bench_row "$label" "one TCP stream ÷ 4 streams (phone → PC)" "$(ratio "$up1" "$up4")"

    server_start
    in=$BENCH_LINK_INPUTS
    config=$BENCH_WORK/link-$profile.json
    rows=$BENCH_WORK/link-$profile.rows
    python3 - "$config" <<PY
import glob, json, sys
photos = sorted(glob.glob("$in/photos/*"))[:$photos]
small = sorted(glob.glob("$in/small/*"))[:$small]
json.dump({
    "profile": "$profile", "label": "$label", "base": "$(server_url '')", "token": "$BENCH_TOKEN",
    "reception": "$BENCH_RECEPTION", "send": "$BENCH_SEND", "work": "$BENCH_WORK", "rows": "$rows",
    "capacityUp": $up4, "photos": photos, "small": small, "video": "$in/$video",
    "viewer": sorted(glob.glob("$in/viewer/*.jpg")), "clips": sorted(glob.glob("$in/clips/*.webm")),
    "viewerPhotos": $viewer, "dwellMs": ${BENCH_LINK_DWELL_MS:-2000},
    "cutSeconds": $cut, "netsh": "$BENCH_LINK_EMU/net.sh", "cpuSlowdown": ${BENCH_LINK_CPU_SLOWDOWN:-1},
}, open(sys.argv[1], "w"))
PY
    : >"$rows"
    # The whole client bounded too, beside its own steps.
    bg_wait "${CLIENT_IN[@]}" timeout --kill-after=10 3600 node "$here/client.mjs" measure "$config" ||
        bench_fail "$label : le client a échoué"
    bench_client_rows "$label" "$rows"
    server_stop
done
