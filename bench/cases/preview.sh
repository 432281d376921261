# Previews of 12-megapixel camera JPEGs (4000 × 3000), asked by two phones at once: previews per
# second and the server's peak RSS growth while its makers (one per core) work. The limit is
# ImageMagick making the same thumbnails (JPEG decoded at reduced size too, EXIF orientation
# applied), two at a time, over the same files; and the same server with its makers bounded by
# their count alone, without the memory budget (--preview-memory 0), in the same pass.
# Then 15 progressive JPEGs of 12,000 × 12,000 asked at once, with and without the budget: the
# server's peak RSS (the whole process), and what the phones got; and 15 of 9,000 × 9,000, which
# fit the budget one at a time (some 250 MiB each).
case_name="previews 12 MP JPEG"
giant_name="previews 15 × progressive 12000²"
large_name="previews 15 × progressive 9000²"
count=40
giants=15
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
# 144 megapixels is past Debian's ImageMagick policy (128 MP, 256 MiB): a policy of our own,
# for this one picture. A colour gradient: three components, 4:2:0, as cameras write them.
giant=$BENCH_INPUTS/progressive_12000.jpg
if [ ! -f "$giant" ]; then
    mkdir -p "$BENCH_WORK/magick"
    cat >"$BENCH_WORK/magick/policy.xml" <<'POLICY'
<policymap>
  <policy domain="resource" name="memory" value="2GiB"/>
  <policy domain="resource" name="map" value="4GiB"/>
  <policy domain="resource" name="width" value="64KP"/>
  <policy domain="resource" name="height" value="64KP"/>
  <policy domain="resource" name="area" value="1GP"/>
  <policy domain="resource" name="disk" value="8GiB"/>
</policymap>
POLICY
    MAGICK_CONFIGURE_PATH=$BENCH_WORK/magick convert -size 12000x12000 "gradient:#d08040-#3050a0" \
        -interlace JPEG -quality 85 "$giant" || bench_fail "$giant_name : l'image n'a pas pu être faite"
fi
large=$BENCH_INPUTS/progressive_9000.jpg
[ -f "$large" ] || convert -size 9000x9000 "gradient:#40a0d0-#a03050" -interlace JPEG -quality 85 "$large" ||
    bench_fail "$large_name : l'image n'a pas pu être faite"
cat "${sources[@]}" "$giant" "$large" >/dev/null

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
# All the giants' previews (file names "$1"_BIG_*) asked at once; prints the answers' statuses, counted ("200×12,503×3").
fetch_giants() {
    local tag=$1
    seq 0 $((giants - 1)) | xargs -P "$giants" -I{} sh -c \
        'curl -sS --noproxy "*" -o /dev/null -w "%{http_code}\n" "$0/download/'"$tag"'_BIG_{}.jpg?preview=1&token=$1"' \
        "http://127.0.0.1:$SERVER_PORT" "$BENCH_TOKEN" | sort | uniq -c | awk '{ printf "%s%s×%s", (NR > 1 ? "," : ""), $2, $1 }'
}
# One pass over 15 links to the picture $2 with the server started with the rest of the
# arguments: its peak RSS in KiB, then the answers, then the seconds it took.
giant_pass() {
    local tag=$1 picture=$2 i
    shift 2
    for i in $(seq 0 $((giants - 1))); do ln "$picture" "$BENCH_SEND/${tag}_BIG_$i.jpg"; done
    SERVER_ARGS=("$@")
    server_start
    rss_reset "$SERVER_PID"
    local t0 answers t1
    t0=$(now)
    answers=$(fetch_giants "$tag")
    t1=$(now)
    echo "$(rss_peak "$SERVER_PID") $answers $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')"
    server_stop
    SERVER_ARGS=()
}

ours_t=() before_t=() peer_t=() rss=() giant_rss=() giant_before_rss=() large_rss=()
for run in $(seq "$BENCH_RUNS"); do
    link_run "$run"
    server_start
    rss_reset "$SERVER_PID"
    ours_t+=("$(timed fetch_previews "$run")")
    rss+=("$(rss_growth "$SERVER_PID")")
    server_stop
    # The same names to a server that never made them: the makers bounded by count alone.
    SERVER_ARGS=(--preview-memory 0)
    server_start
    before_t+=("$(timed fetch_previews "$run")")
    server_stop
    SERVER_ARGS=()
    peer_t+=("$(timed magick_thumbs)")
    bench_log "$case_name, passe $run : budget ${ours_t[-1]} s, sans budget ${before_t[-1]} s," \
        "ImageMagick ${peer_t[-1]} s, RSS +${rss[-1]} KiB"

    read -r peak answers secs <<<"$(giant_pass "g$run" "$giant")"
    giant_rss+=("$peak")
    bench_log "$giant_name, passe $run, budget : RSS max $(kib_to_mib "$peak") MiB, réponses $answers, $secs s"
    read -r peak answers secs <<<"$(giant_pass "n$run" "$giant" --preview-memory 0)"
    giant_before_rss+=("$peak")
    bench_log "$giant_name, passe $run, sans budget : RSS max $(kib_to_mib "$peak") MiB, réponses $answers, $secs s"
    read -r peak answers secs <<<"$(giant_pass "l$run" "$large")"
    large_rss+=("$peak")
    bench_log "$large_name, passe $run, budget : RSS max $(kib_to_mib "$peak") MiB, réponses $answers, $secs s"
done
server_start
got=$(curl -sS --noproxy '*' "$(server_url "/download/r1_IMG_0.jpg?preview=1&token=$BENCH_TOKEN")" | identify -format '%w %h %m' -)
[ "$got" = "480 360 JPEG" ] || bench_fail "$case_name : aperçu inattendu ($got)"

per_s() { awk -v n="$count" -v s="$1" 'BEGIN { printf "%.1f", n / s }'; }
ours=$(per_s "$(median "${ours_t[@]}")")
before=$(per_s "$(median "${before_t[@]}")")
peer=$(per_s "$(median "${peer_t[@]}")")
bench_row "$case_name" "Plovarin (2 at once)" "$ours /s"
bench_row "$case_name" "Plovarin without the memory budget" "$before /s"
bench_row "$case_name" "with ÷ without the budget" "$(ratio "$ours" "$before")" "report"
bench_row "$case_name" "ImageMagick (2 at once)" "$peer /s"
bench_row "$case_name" "Plovarin ÷ ImageMagick" "$(ratio "$ours" "$peer")" "report"
bench_row "$case_name" "peak RSS growth" "$(kib_to_mib "$(median "${rss[@]}")") MiB" "≤ 64 MiB"
bench_row "$giant_name" "peak RSS, with the budget" "$(kib_to_mib "$(median "${giant_rss[@]}")") MiB" "< 1024 MiB"
bench_row "$giant_name" "peak RSS, without it" "$(kib_to_mib "$(median "${giant_before_rss[@]}")") MiB" "report"
bench_row "$large_name" "peak RSS, with the budget" "$(kib_to_mib "$(median "${large_rss[@]}")") MiB" "< 1024 MiB"
clear_folder "$BENCH_SEND"
