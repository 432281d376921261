# The ZIP of 300 MiB of incompressible media in 30 files, against zlib itself (gzip -1 of the
# same bytes to /dev/null): throughput, time to the first byte, and the server's peak RSS growth.
case_name="download-all 30 × 10 MiB"
each=$((10 * 1024 * 1024))
count=30
clear_folder "$BENCH_SEND"
files=()
for i in $(seq -w 1 "$count"); do
    make_random_file "$BENCH_INPUTS/media$i.bin" "$each"
    cp "$BENCH_INPUTS/media$i.bin" "$BENCH_SEND/media$i.mp4"
    files+=("$BENCH_SEND/media$i.mp4")
done
cat "${files[@]}" >/dev/null
server_start

# Once, outside the timing: the archive must hold every file, and unzip must find it sound.
zip=$BENCH_WORK/all.zip
curl -sSf --noproxy '*' -o "$zip" "$(server_url "/download-all?token=$BENCH_TOKEN")" ||
    bench_fail "$case_name : téléchargement en échec"
unzip -tq "$zip" >/dev/null || bench_fail "$case_name : archive invalide"
[ "$(unzip -Z1 "$zip" | wc -l)" -eq "$count" ] || bench_fail "$case_name : il manque des fichiers"
rm -f "$zip"

gzip_all() { cat "${files[@]}" | gzip -1 >/dev/null; }
# zip_get: prints the time to the first byte, failing unless the answer was a 200.
zip_get() {
    local got
    got=$(curl -sS --noproxy '*' -o /dev/null -w '%{http_code} %{time_starttransfer}' \
        "$(server_url "/download-all?token=$BENCH_TOKEN")") || return 1
    [ "${got%% *}" = 200 ] || { echo "réponse inattendue : $got" >&2; return 1; }
    echo "${got#* }" >"$BENCH_WORK/ttfb"
}

ours_t=() gzip_t=() ttfb=() rss=()
for run in $(seq "$BENCH_RUNS"); do
    gzip_t+=("$(timed gzip_all)")
    rss_reset "$SERVER_PID"
    ours_t+=("$(timed zip_get)")
    rss+=("$(rss_growth "$SERVER_PID")")
    ttfb+=("$(cat "$BENCH_WORK/ttfb")")
    bench_log "$case_name, passe $run : nous ${ours_t[-1]} s (premier octet ${ttfb[-1]} s), gzip -1 ${gzip_t[-1]} s, RSS +${rss[-1]} KiB"
done

total=$((count * each))
ours=$(mib_per_s "$total" "$(median "${ours_t[@]}")")
peer=$(mib_per_s "$total" "$(median "${gzip_t[@]}")")
bench_row "$case_name" "Plovarin" "$ours MiB/s"
bench_row "$case_name" "gzip -1" "$peer MiB/s"
bench_row "$case_name" "Plovarin ÷ gzip -1" "$(ratio "$ours" "$peer")" "≥ 0.9"
bench_row "$case_name" "time to first byte" "$(median "${ttfb[@]}") s" "≤ 0.1 s"
bench_row "$case_name" "peak RSS growth" "$(kib_to_mib "$(median "${rss[@]}")") MiB" "≤ 32 MiB"
clear_folder "$BENCH_SEND"
