# 8 uploads of 32 MiB at once, one request each; every file must land intact. Against cp of the
# same bytes and 8 concurrent nginx PUTs.
case_name="upload 8 × 32 MiB concurrent"
count=8
each=$((32 * 1024 * 1024))
dir=$BENCH_INPUTS/concurrent
mkdir -p "$dir"
files=()
for i in $(seq 1 "$count"); do
    make_random_file "$dir/c$i.bin" "$each"
    files+=("$dir/c$i.bin")
done
total=$((count * each))
server_start
nginx_start

# One curl process drives the 8 transfers at once (-Z): 8 processes would mostly measure curl
# starting up on a small machine, for us and for the peer alike. Arguments are made before the
# timing.
ours_args=() peer_args=()
i=0
for f in "${files[@]}"; do
    i=$((i + 1))
    [ $i -gt 1 ] && ours_args+=(--next) && peer_args+=(--next)
    ours_args+=(--no-progress-meter -sS -H 'Expect:' -o "$BENCH_WORK/answer$i.json"
        -F "token=$BENCH_TOKEN" -F "files[]=@$f" "$(server_url /upload)")
    peer_args+=(--no-progress-meter -sS -f -H 'Expect:' -o /dev/null -T "$f" "$(nginx_url "/put/${f##*/}")")
done

upload_concurrently() { curl --noproxy '*' -Z --parallel-immediate --parallel-max "$count" "${ours_args[@]}"; }
nginx_put_concurrently() { curl --noproxy '*' -Z --parallel-immediate --parallel-max "$count" "${peer_args[@]}"; }

cp_dst=$BENCH_WORK/cp-concurrent
ours_t=() cp_t=() peer_t=() rss=()
for run in $(seq "$BENCH_RUNS"); do
    cp_t+=("$(timed_cp "$cp_dst" "${files[@]}")")
    settle

    rm -f "$BENCH_WORK"/answer*.json
    rss_reset "$SERVER_PID"
    ours_t+=("$(timed upload_concurrently)")
    rss+=("$(rss_growth "$SERVER_PID")")
    for i in $(seq 1 "$count"); do
        grep -q '"count":1' "$BENCH_WORK/answer$i.json" || bench_fail "$case_name : $(cat "$BENCH_WORK/answer$i.json")"
    done
    for f in "${files[@]}"; do
        stem=$(basename "$f" .bin)
        saved=$(find "$BENCH_RECEPTION" -name "${stem}_*.bin")
        cmp -s "$f" "$saved" || bench_fail "$case_name : $stem reçu abîmé"
    done
    clear_folder "$BENCH_RECEPTION"
    settle

    peer_t+=("$(timed nginx_put_concurrently)")
    clear_folder "$(nginx_put_folder)"
    settle
    bench_log "$case_name, passe $run : nous ${ours_t[-1]} s, cp ${cp_t[-1]} s, nginx ${peer_t[-1]} s, RSS +${rss[-1]} KiB"
done

report_upload "$case_name" "Plovarin (aggregate, all intact)" "$total" "≥ 0.5"
