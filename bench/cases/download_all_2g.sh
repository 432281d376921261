# The ZIP of a 2 GiB send folder: memory must stay flat whatever the folder holds.
case_name="download-all 2 GiB"
each=$((256 * 1024 * 1024))
count=8
clear_folder "$BENCH_SEND"
for i in $(seq 1 "$count"); do make_random_file "$BENCH_SEND/grand$i.mov" "$each"; done
server_start

zip_get() {
    local got
    got=$(curl -sS --noproxy '*' -o /dev/null -w '%{http_code} %{size_download}' \
        "$(server_url "/download-all?token=$BENCH_TOKEN")") || return 1
    # Random bytes don't shrink: the archive is at least as large as the files.
    [ "${got%% *}" = 200 ] && [ "${got#* }" -gt $((count * each)) ] || {
        echo "réponse inattendue : $got" >&2
        return 1
    }
}

rss=()
for run in $(seq "$BENCH_RUNS"); do
    rss_reset "$SERVER_PID"
    t=$(timed zip_get)
    rss+=("$(rss_growth "$SERVER_PID")")
    bench_log "$case_name, passe $run : $t s, RSS +${rss[-1]} KiB"
done
bench_row "$case_name" "peak RSS growth" "$(kib_to_mib "$(median "${rss[@]}")") MiB" "≤ 32 MiB"
clear_folder "$BENCH_SEND"
