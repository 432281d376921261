# A phone's player seeking: the second half of a 200 MiB video, asked with a Range header, must
# come back as 206 with just those bytes, as fast as nginx serves the same range.
case_name="download range (2nd half of 200 MiB)"
size=$((200 * 1024 * 1024))
half=$((size / 2))
clear_folder "$BENCH_SEND"
src=$BENCH_SEND/video.mp4
make_random_file "$src" "$size"
cat "$src" >/dev/null
server_start
nginx_start

# get_range URL: the second half, failing unless it came back as 206 with exactly that length.
get_range() {
    local got
    got=$(curl -sS --noproxy '*' -o /dev/null -r "$half-" -w '%{http_code} %{size_download}' "$1") || return 1
    [ "$got" = "206 $half" ] || { echo "réponse inattendue : $got" >&2; return 1; }
}

ours_t=() peer_t=()
for run in $(seq "$BENCH_RUNS"); do
    ours_t+=("$(timed get_range "$(server_url "/download/video.mp4?token=$BENCH_TOKEN")")")
    peer_t+=("$(timed get_range "$(nginx_url /get/video.mp4)")")
    bench_log "$case_name, passe $run : nous ${ours_t[-1]} s, nginx ${peer_t[-1]} s"
done
[ "$(curl -sS --noproxy '*' -r "$half-" "$(server_url "/download/video.mp4?token=$BENCH_TOKEN")" |
    cmp - <(tail -c "$half" "$src") && echo ok)" = ok ] || bench_fail "$case_name : contenu reçu faux"

ours=$(mib_per_s "$half" "$(median "${ours_t[@]}")")
peer=$(mib_per_s "$half" "$(median "${peer_t[@]}")")
bench_row "$case_name" "status" "206"
bench_row "$case_name" "Plovarin" "$ours MiB/s"
bench_row "$case_name" "nginx GET" "$peer MiB/s"
bench_row "$case_name" "Plovarin ÷ nginx GET" "$(ratio "$ours" "$peer")"
clear_folder "$BENCH_SEND"
