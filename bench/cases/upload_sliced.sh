# One file of 500 MiB less 64 KiB sent in slices of BENCH_SLICE_MIB MiB (8 by default), one
# request each over one connection, as the transfer page sends a large file, against the same
# file in one request: what slicing costs. Then the same slices 4 at a time, each marked
# `ahead`, as a page sends over several connections: what keeping slices ahead costs.
case_name="upload 1 × (500 MiB − 64 KiB) en tranches"
size=$((500 * 1024 * 1024 - 64 * 1024))
slice=$((${BENCH_SLICE_MIB:-8} * 1024 * 1024))
src=$BENCH_INPUTS/large.bin
make_random_file "$src" "$size"
server_start

# The slices are files of their own, cut before the timing, so curl sends each from the disk
# cache as it sends the whole file.
slices=$BENCH_INPUTS/slices
rm -rf "$slices"
mkdir -p "$slices"
split -b "$slice" -d -a 4 "$src" "$slices/s"
sliced_cfg=$BENCH_WORK/sliced.curl
# write_sliced_config ID [FIELD]: one request per slice, FIELD ("ahead=1") among the fields.
write_sliced_config() {
    local id=$1 extra=${2:-} offset=0 f
    echo 'header = "Expect:"' >"$sliced_cfg"
    for f in "$slices"/s*; do
        [ "$offset" -gt 0 ] && echo 'next' >>"$sliced_cfg"
        printf 'header = "Expect:"\nfail\nurl = "%s"\noutput = "%s"\n' "$UPLOAD_URL" \
            "$BENCH_WORK/sliced-answer-$(basename "$f").json" >>"$sliced_cfg"
        printf 'form = "token=%s"\nform = "upload_id=%s"\nform = "offset=%s"\nform = "total=%s"\n' \
            "$BENCH_TOKEN" "$id" "$offset" "$size" >>"$sliced_cfg"
        [ -n "$extra" ] && printf 'form = "%s"\n' "$extra" >>"$sliced_cfg"
        printf 'form = "files[]=@%s;filename=large.bin"\n' "$f" >>"$sliced_cfg"
        offset=$((offset + $(stat -c %s "$f")))
    done
}
upload_sliced() { curl -sS --noproxy '*' -K "$sliced_cfg"; }
upload_sliced_4() { curl -sS --no-progress-meter --noproxy '*' --parallel --parallel-max 4 -K "$sliced_cfg"; }
# check_sliced: one answer published the file, whole and right (compared on the first pass).
check_sliced() {
    cat "$BENCH_WORK"/sliced-answer-*.json | grep -q "\"count\":1" ||
        bench_fail "$case_name : $(cat "$BENCH_WORK"/sliced-answer-*.json)"
    rm -f "$BENCH_WORK"/sliced-answer-*.json
    saved=$(find "$BENCH_RECEPTION" -name 'large_*.bin')
    [ "$(stat -c %s "$saved")" -eq "$size" ] || bench_fail "$case_name : taille reçue fausse"
    [ "$run" -eq 1 ] && { cmp -s "$src" "$saved" || bench_fail "$case_name : contenu reçu faux"; }
    clear_folder "$BENCH_RECEPTION"
    settle
}

sliced_t=() parallel_t=() whole_t=() rss=()
for run in $(seq "$BENCH_RUNS"); do
    write_sliced_config "benchSlicedUpload_$run"
    rss_reset "$SERVER_PID"
    sliced_t+=("$(timed upload_sliced)")
    rss+=("$(rss_growth "$SERVER_PID")")
    check_sliced

    write_sliced_config "benchSlicedAhead_$run" "ahead=1"
    parallel_t+=("$(timed upload_sliced_4)")
    check_sliced

    whole_t+=("$(timed upload_files "$src")")
    clear_folder "$BENCH_RECEPTION"
    settle
    bench_log "$case_name, passe $run : tranches ${sliced_t[-1]} s, 4 à la fois ${parallel_t[-1]} s, une requête ${whole_t[-1]} s, RSS +${rss[-1]} KiB"
done
rm -rf "$slices"

sliced_rate=$(mib_per_s "$size" "$(median "${sliced_t[@]}")")
parallel_rate=$(mib_per_s "$size" "$(median "${parallel_t[@]}")")
whole_rate=$(mib_per_s "$size" "$(median "${whole_t[@]}")")
bench_row "$case_name" "Plovarin, tranches de $((slice / 1024 / 1024)) MiB" "$sliced_rate MiB/s"
bench_row "$case_name" "Plovarin, tranches 4 à la fois (ahead)" "$parallel_rate MiB/s"
bench_row "$case_name" "Plovarin, une requête" "$whole_rate MiB/s"
bench_row "$case_name" "tranches ÷ une requête" "$(ratio "$sliced_rate" "$whole_rate")" "≥ 0.9"
bench_row "$case_name" "4 à la fois ÷ une requête" "$(ratio "$parallel_rate" "$whole_rate")" "≥ 0.9"
bench_row "$case_name" "peak RSS growth" "$(kib_to_mib "$(median "${rss[@]}")") MiB" "≤ 16 MiB"
