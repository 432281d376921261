# One file of 500 MiB from the send folder, against nginx GET (sendfile) of the same file. Both
# read it from the page cache: the file is read once before the runs.
case_name="download 1 × 500 MiB"
size=$((500 * 1024 * 1024))
clear_folder "$BENCH_SEND"
src=$BENCH_SEND/film.mp4
make_random_file "$src" "$size"
cat "$src" >/dev/null
server_start
nginx_start

# get_exact URL: fetches URL to nothing, failing unless the whole file came back with 200.
get_exact() {
    local got
    got=$(curl -sS --noproxy '*' -o /dev/null -w '%{http_code} %{size_download}' "$1") || return 1
    [ "$got" = "200 $size" ] || { echo "réponse inattendue : $got" >&2; return 1; }
}

ours_t=() peer_t=() rss=()
for run in $(seq "$BENCH_RUNS"); do
    rss_reset "$SERVER_PID"
    ours_t+=("$(timed get_exact "$(server_url "/download/film.mp4?token=$BENCH_TOKEN")")")
    rss+=("$(rss_growth "$SERVER_PID")")
    peer_t+=("$(timed get_exact "$(nginx_url /get/film.mp4)")")
    bench_log "$case_name, passe $run : nous ${ours_t[-1]} s, nginx ${peer_t[-1]} s, RSS +${rss[-1]} KiB"
done
[ "$(curl -sS --noproxy '*' "$(server_url "/download/film.mp4?token=$BENCH_TOKEN")" | cmp - "$src" && echo ok)" = ok ] ||
    bench_fail "$case_name : contenu reçu faux"

ours=$(mib_per_s "$size" "$(median "${ours_t[@]}")")
peer=$(mib_per_s "$size" "$(median "${peer_t[@]}")")
bench_row "$case_name" "Plovarin" "$ours MiB/s"
bench_row "$case_name" "nginx GET" "$peer MiB/s"
bench_row "$case_name" "Plovarin ÷ nginx GET" "$(ratio "$ours" "$peer")" "≥ 0.9"
bench_row "$case_name" "peak RSS growth" "$(kib_to_mib "$(median "${rss[@]}")") MiB" "≤ 16 MiB"
clear_folder "$BENCH_SEND"
