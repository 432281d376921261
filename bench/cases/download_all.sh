# The ZIP of 300 MiB of media in 30 files, against the single-file downloads of the same 30 files
# (one curl, one kept-alive connection): throughput, time to the first byte, and the server's peak
# RSS growth.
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
length=$(curl -sSf --noproxy '*' -o "$zip" -D - "$(server_url "/download-all?token=$BENCH_TOKEN")" |
    tr -d '\r' | awk -F': ' 'tolower($1) == "content-length" { print $2 }') ||
    bench_fail "$case_name : téléchargement en échec"
[ "$length" = "$(stat -c %s "$zip")" ] || bench_fail "$case_name : Content-Length $length faux"
unzip -tq "$zip" >/dev/null || bench_fail "$case_name : archive invalide"
[ "$(unzip -Z1 "$zip" | wc -l)" -eq "$count" ] || bench_fail "$case_name : il manque des fichiers"
rm -f "$zip"

single_urls=()
for f in "${files[@]}"; do single_urls+=(-o /dev/null "$(server_url "/download/$(basename "$f")?token=$BENCH_TOKEN")"); done
singles() { curl -sSf --noproxy '*' "${single_urls[@]}"; }
# zip_get: prints the time to the first byte, failing unless the answer was a 200.
zip_get() {
    local got
    got=$(curl -sS --noproxy '*' -o /dev/null -w '%{http_code} %{time_starttransfer}' \
        "$(server_url "/download-all?token=$BENCH_TOKEN")") || return 1
    [ "${got%% *}" = 200 ] || { echo "réponse inattendue : $got" >&2; return 1; }
    echo "${got#* }" >"$BENCH_WORK/ttfb"
}

ours_t=() single_t=() ttfb=() rss=()
for run in $(seq "$BENCH_RUNS"); do
    single_t+=("$(timed singles)")
    rss_reset "$SERVER_PID"
    ours_t+=("$(timed zip_get)")
    rss+=("$(rss_growth "$SERVER_PID")")
    ttfb+=("$(cat "$BENCH_WORK/ttfb")")
    bench_log "$case_name, passe $run : nous ${ours_t[-1]} s (premier octet ${ttfb[-1]} s), fichiers seuls ${single_t[-1]} s, RSS +${rss[-1]} KiB"
done

total=$((count * each))
ours=$(mib_per_s "$total" "$(median "${ours_t[@]}")")
peer=$(mib_per_s "$total" "$(median "${single_t[@]}")")
bench_row "$case_name" "Plovarin" "$ours MiB/s"
bench_row "$case_name" "single-file downloads" "$peer MiB/s"
bench_row "$case_name" "Plovarin ÷ single files" "$(ratio "$ours" "$peer")" "≥ 0.5"
bench_row "$case_name" "time to first byte" "$(median "${ttfb[@]}") s" "≤ 0.1 s"
bench_row "$case_name" "peak RSS growth" "$(kib_to_mib "$(median "${rss[@]}")") MiB" "≤ 32 MiB"
clear_folder "$BENCH_SEND"
