# One file of 500 MiB less 64 KiB in one multipart request (the body limit counts the multipart
# framing, so exactly 500 MiB can't pass), against cp of the same bytes and nginx PUT.
case_name="upload 1 × (500 MiB − 64 KiB)"
size=$((500 * 1024 * 1024 - 64 * 1024))
src=$BENCH_INPUTS/large.bin
make_random_file "$src" "$size"
server_start
nginx_start

cp_dst=$BENCH_WORK/cp-large
ours_t=() cp_t=() peer_t=() rss=()
for run in $(seq "$BENCH_RUNS"); do
    mkdir -p "$cp_dst"
    cp_t+=("$(timed cp "$src" "$cp_dst/large.bin")")
    rm -rf "$cp_dst"
    settle

    rss_reset "$SERVER_PID"
    ours_t+=("$(timed upload_files "$src")")
    rss+=("$(rss_growth "$SERVER_PID")")
    saved=$(find "$BENCH_RECEPTION" -name 'large_*.bin')
    [ "$(stat -c %s "$saved")" -eq "$size" ] || bench_fail "$case_name : taille reçue fausse"
    [ "$run" -eq 1 ] && { cmp -s "$src" "$saved" || bench_fail "$case_name : contenu reçu faux"; }
    clear_folder "$BENCH_RECEPTION"
    settle

    peer_t+=("$(timed curl -sSf --noproxy '*' -H 'Expect:' -o /dev/null -T "$src" "$(nginx_url /put/large.bin)")")
    clear_folder "$(nginx_put_folder)"
    settle
    bench_log "$case_name, passe $run : nous ${ours_t[-1]} s, cp ${cp_t[-1]} s, nginx ${peer_t[-1]} s, RSS +${rss[-1]} KiB"
done

report_upload "$case_name" "Plovarin" "$size" "≥ 0.6" "≤ 16 MiB"
