# Previews of 12-megapixel camera JPEGs (4000 × 3000), asked by two phones at once: previews per
# second and the server's peak RSS growth while its makers (one per core) work. The limit is
# ImageMagick making the same thumbnails (JPEG decoded at reduced size too, EXIF orientation
# applied), two at a time, over the same files.
case_name="previews 12 MP JPEG"
count=40
clear_folder "$BENCH_SEND"
command -v convert >/dev/null || bench_fail "$case_name : ImageMagick (convert) manque"
sources=()
for i in 0 1 2 3; do
    src=$BENCH_INPUTS/camera$i.jpg
    if [ ! -f "$src" ]; then
        convert -size 4000x3000 "gradient:hsl($((i * 90)),60%,50%)-hsl($((i * 90 + 120)),60%,40%)" \
            -attenuate 0.4 +noise Gaussian -quality 88 "$src"
    fi
    sources+=("$src")
done
cat "${sources[@]}" >/dev/null
server_start

# Hard links, fresh names each run: every name is a preview the server has never made.
link_run() {
    local run=$1 i
    for i in $(seq 0 $((count - 1))); do
        ln "${sources[$((i % 4))]}" "$BENCH_SEND/r${run}_IMG_$i.jpg"
    done
}
fetch_previews() {
    local run=$1
    seq 0 $((count - 1)) | xargs -P 2 -I{} sh -c \
        'curl -sSf --noproxy "*" -o /dev/null "$0/download/r'"$run"'_IMG_{}.jpg?preview=1&token=$1"' \
        "http://127.0.0.1:$SERVER_PORT" "$BENCH_TOKEN"
}
magick_thumbs() {
    local out=$BENCH_WORK/thumbs
    mkdir -p "$out"
    seq 0 $((count - 1)) | xargs -P 2 -I{} sh -c \
        'convert -define jpeg:size=960x960 "$0" -auto-orient -thumbnail 480x480 -quality 75 "$1/t{}.jpg"' \
        "${sources[0]}" "$out"
    rm -rf "$out"
}

ours_t=() peer_t=() rss=()
for run in $(seq "$BENCH_RUNS"); do
    link_run "$run"
    rss_reset "$SERVER_PID"
    ours_t+=("$(timed fetch_previews "$run")")
    rss+=("$(rss_growth "$SERVER_PID")")
    peer_t+=("$(timed magick_thumbs)")
    bench_log "$case_name, passe $run : nous ${ours_t[-1]} s, ImageMagick ${peer_t[-1]} s, RSS +${rss[-1]} KiB"
done
got=$(curl -sS --noproxy '*' "$(server_url "/download/r1_IMG_0.jpg?preview=1&token=$BENCH_TOKEN")" | identify -format '%w %h %m' -)
[ "$got" = "480 360 JPEG" ] || bench_fail "$case_name : aperçu inattendu ($got)"

per_s() { awk -v n="$count" -v s="$1" 'BEGIN { printf "%.1f", n / s }'; }
ours=$(per_s "$(median "${ours_t[@]}")")
peer=$(per_s "$(median "${peer_t[@]}")")
bench_row "$case_name" "Plovarin (2 at once)" "$ours /s"
bench_row "$case_name" "ImageMagick (2 at once)" "$peer /s"
bench_row "$case_name" "Plovarin ÷ ImageMagick" "$(ratio "$ours" "$peer")" "report"
bench_row "$case_name" "peak RSS growth" "$(kib_to_mib "$(median "${rss[@]}")") MiB" "≤ 64 MiB"
clear_folder "$BENCH_SEND"
