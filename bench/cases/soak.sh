# Soak: 16 clients at once for SOAK_SECONDS (2 minutes unless set) mixing uploads, single and
# ranged downloads, ZIPs, listings and pings, some of them given up halfway as a phone on a bad
# network would. Reports unexpected answers, the server's RSS early and late in the run (it must
# not grow), and its open descriptors once the clients are gone (back to where they started).
case_name="soak 16 clients"
soak_seconds=${SOAK_SECONDS:-120}
clients=16

clear_folder "$BENCH_SEND"
clear_folder "$BENCH_RECEPTION"
soak=$BENCH_WORK/soak
rm -rf "$soak"
mkdir -p "$soak/in" "$soak/out" "$soak/tally"
for i in 1 2 3 4 5 6; do
    make_random_file "$BENCH_INPUTS/soak_media$i.bin" $((i * 512 * 1024))
    cp "$BENCH_INPUTS/soak_media$i.bin" "$BENCH_SEND/media$i.jpg"
done
make_random_file "$soak/in/big.bin" $((8 * 1024 * 1024))
server_start

fd_count() { find "/proc/$SERVER_PID/fd" -mindepth 1 -maxdepth 1 | wc -l; }
rss_now() { awk '/^VmRSS:/ { print $2 }' "/proc/$SERVER_PID/status"; }

# One client: operations in turn until the end time. Every outcome that is not the expected
# one is counted, with a line saying what it was.
soak_client() {
    # Failures are counted here, not fatal: this runs in its own subshell.
    set +e
    local id=$1 end=$2 n=0 op code ok=0 bad=0
    local c=(curl -sS --noproxy '*' -H 'Expect:')
    local base=http://127.0.0.1:$SERVER_PORT
    local out=$soak/out/$id
    mkdir -p "$out"
    head -c $((64 * 1024 + id * 4096)) /dev/urandom >"$soak/in/c${id}_a.jpg"
    head -c $((700 * 1024 + id * 1000)) /dev/urandom >"$soak/in/c${id}_b.mp4"
    while [ "$(date +%s)" -lt "$end" ]; do
        n=$((n + 1))
        op=$(((id + n) % 10))
        code=
        case $op in
        0 | 1) # an upload of two files, both must be saved whole, then removed
            code=$("${c[@]}" -o "$out/answer" -w '%{http_code}' -F "token=$BENCH_TOKEN" \
                -F "files[]=@$soak/in/c${id}_a.jpg" -F "files[]=@$soak/in/c${id}_b.mp4" "$base/upload") || code="curl $?"
            if [ "$code" = 200 ] && grep -q '"count":2' "$out/answer" &&
                cmp -s "$soak/in/c${id}_b.mp4" "$(find "$BENCH_RECEPTION" -name "c${id}_b_*.mp4" | head -n1)"; then
                code=ok
            elif [ "$code" = 200 ]; then
                code="envoi incomplet : $(head -c 200 "$out/answer")"
            fi
            find "$BENCH_RECEPTION" -maxdepth 1 -name "c${id}_*" -delete
            ;;
        2) code=$("${c[@]}" -o /dev/null -w '%{http_code}' "$base/ping?token=$BENCH_TOKEN") || code="curl $?" ;;
        3) code=$("${c[@]}" -o /dev/null -w '%{http_code}' "$base/list-files?token=$BENCH_TOKEN") || code="curl $?" ;;
        4) # a whole file, compared with its source
            local m=$(((id + n) % 6 + 1))
            code=$("${c[@]}" -o "$out/one" -w '%{http_code}' "$base/download/media$m.jpg?token=$BENCH_TOKEN") || code="curl $?"
            if [ "$code" = 200 ]; then
                if cmp -s "$out/one" "$BENCH_INPUTS/soak_media$m.bin"; then code=ok; else code="fichier différent"; fi
            fi
            ;;
        5) code=$("${c[@]}" -o /dev/null -w '%{http_code}' -r 1000-99999 "$base/download/media3.jpg?token=$BENCH_TOKEN") || code="curl $?"
            [ "$code" = 206 ] && code=ok
            ;;
        6) # the whole ZIP, every fourth one checked by unzip
            code=$("${c[@]}" -o "$out/all.zip" -w '%{http_code}' "$base/download-all?token=$BENCH_TOKEN") || code="curl $?"
            if [ "$code" = 200 ]; then
                if [ $((n % 4)) -ne 0 ] || unzip -tq "$out/all.zip" >/dev/null 2>&1; then code=ok; else code="zip invalide"; fi
            fi
            ;;
        7) # a ZIP given up after a moment (curl's time limit: exit 28)
            "${c[@]}" -o /dev/null --max-time 0.2 --limit-rate 2M "$base/download-all?token=$BENCH_TOKEN" 2>/dev/null
            code=$?
            [ "$code" = 28 ] && code=ok
            ;;
        8) # an upload given up halfway: nothing of it may stay
            "${c[@]}" -o /dev/null --max-time 0.3 --limit-rate 4M -F "token=$BENCH_TOKEN" \
                -F "files[]=@$soak/in/big.bin" "$base/upload" 2>/dev/null
            code=$?
            [ "$code" = 28 ] && code=ok
            ;;
        9) code=$("${c[@]}" -o /dev/null -w '%{http_code}' "$base/ping?token=wrong") || code="curl $?"
            [ "$code" = 403 ] && code=ok
            ;;
        esac
        # Pings and listings are right with a 200 alone.
        [ "$code" = 200 ] && [ $op -le 3 ] && code=ok
        if [ "$code" = ok ]; then
            ok=$((ok + 1))
        else
            bad=$((bad + 1))
            echo "client $id, opération $op : $code" >>"$soak/tally/errors"
        fi
    done
    echo "$ok $bad" >"$soak/tally/$id"
    return 0
}

fd_before=$(fd_count)
rss_before=$(rss_now)
end=$(($(date +%s) + soak_seconds))
pids=()
for id in $(seq 1 "$clients"); do
    soak_client "$id" "$end" &
    pids+=($!)
done
# RSS every 5 s while the clients run.
samples=()
while [ "$(date +%s)" -lt "$end" ]; do
    sleep 5
    samples+=("$(rss_now)")
done
for p in "${pids[@]}"; do wait "$p"; done
# Connections given up by their clients close on the server's side within moments.
sleep 2
fd_after=$(fd_count)
rss_after=$(rss_now)
leftovers=$(find "$BENCH_RECEPTION" -name '.plovarin-upload-*' | wc -l)

ok=0 bad=0
for id in $(seq 1 "$clients"); do
    read -r o b <"$soak/tally/$id"
    ok=$((ok + o))
    bad=$((bad + b))
done
if [ -s "$soak/tally/errors" ]; then sort "$soak/tally/errors" | uniq -c | sort -rn | head -n 10 >&2; fi

# Early: the mean of the samples of the first quarter (after the first, while threads and
# arenas are still being set up); late: the mean of the last quarter.
n=${#samples[@]}
q=$((n / 4 > 0 ? n / 4 : 1))
early=$(printf '%s\n' "${samples[@]:1:$q}" | awk '{ s += $1 } END { printf "%d", s / NR }')
late=$(printf '%s\n' "${samples[@]: -$q}" | awk '{ s += $1 } END { printf "%d", s / NR }')
peak=$(printf '%s\n' "${samples[@]}" | sort -n | tail -n1)
bench_log "$case_name : RSS toutes les 5 s (KiB) : ${samples[*]}"
bench_log "$case_name : $ok réussites, $bad erreurs ; RSS $rss_before → $early → $late KiB (pic $peak) ; descripteurs $fd_before → $fd_after ; restes $leftovers"

bench_row "$case_name" "requests ($soak_seconds s)" "$((ok + bad))"
bench_row "$case_name" "unexpected answers" "$bad" "0"
bench_row "$case_name" "RSS idle before" "$(kib_to_mib "$rss_before") MiB"
bench_row "$case_name" "RSS early in the run" "$(kib_to_mib "$early") MiB"
bench_row "$case_name" "RSS late in the run" "$(kib_to_mib "$late") MiB" "no growth"
bench_row "$case_name" "RSS highest sample" "$(kib_to_mib "$peak") MiB"
bench_row "$case_name" "RSS idle after" "$(kib_to_mib "$rss_after") MiB"
bench_row "$case_name" "open descriptors before → after" "$fd_before → $fd_after" "equal"
bench_row "$case_name" "temporary files left" "$leftovers" "0"
clear_folder "$BENCH_RECEPTION"
rm -rf "$soak"
