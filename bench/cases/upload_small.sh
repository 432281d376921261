# 200 files of 256 KiB in one multipart request, against cp of the 200 files and nginx PUT of
# each over one connection.
case_name="upload 200 × 256 KiB"
count=200
each=$((256 * 1024))
dir=$BENCH_INPUTS/small
mkdir -p "$dir"
files=()
for i in $(seq -w 1 "$count"); do
    make_random_file "$dir/s$i.bin" "$each"
    files+=("$dir/s$i.bin")
done
total=$((count * each))
server_start
nginx_start

put_cfg=$BENCH_WORK/put-small.curl
nginx_put_config "$put_cfg" "${files[@]}"

cp_dst=$BENCH_WORK/cp-small
ours_t=() cp_t=() peer_t=() rss=()
for run in $(seq "$BENCH_RUNS"); do
    cp_t+=("$(timed_cp "$cp_dst" "${files[@]}")")
    settle

    rss_reset "$SERVER_PID"
    ours_t+=("$(timed upload_files "${files[@]}")")
    rss+=("$(rss_growth "$SERVER_PID")")
    n=$(find "$BENCH_RECEPTION" -type f -name 's*.bin' -size "${each}c" | wc -l)
    [ "$n" -eq "$count" ] || bench_fail "$case_name : $n fichiers reçus au lieu de $count"
    clear_folder "$BENCH_RECEPTION"
    settle

    peer_t+=("$(timed nginx_put_files "$put_cfg")")
    clear_folder "$(nginx_put_folder)"
    settle
    bench_log "$case_name, passe $run : nous ${ours_t[-1]} s, cp ${cp_t[-1]} s, nginx ${peer_t[-1]} s, RSS +${rss[-1]} KiB"
done

report_upload "$case_name" "Plovarin" "$total" "≥ 0.4"
