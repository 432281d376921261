# Single downloads by a name the sanitiser changes (accents), from a send folder of 20,000
# files: such a name is found through an index of the folder's names, which is kept while the
# folder is unchanged, so that a page fetching many of them doesn't walk the whole folder for
# each. Against the same number of downloads by a plain name, which need no lookup.
case_name="100 downloads by accented name, 20 000 files"
clear_folder "$BENCH_SEND"
python3 -c "
import os, sys
folder = sys.argv[1]
for i in range(20000):
    open(os.path.join(folder, 'IMG_%05d.jpg' % i), 'wb').close()
open(os.path.join(folder, 'été.jpg'), 'wb').write(b'x' * 1000)
open(os.path.join(folder, 'ete_plain.jpg'), 'wb').write(b'x' * 1000)
" "$BENCH_SEND"
server_start

# One curl for all the requests, on one kept-alive connection, as a page would make them.
# fetch_many NAME: fails unless every answer is a 200.
fetch_many() {
    local url codes
    url=$(server_url "/download/$1?token=$BENCH_TOKEN")
    codes=$(curl -sS --noproxy '*' -w '%{http_code}\n' $(for _ in $(seq 100); do echo "-o /dev/null $url"; done)) ||
        return 1
    [ "$(echo "$codes" | grep -c '^200$')" -eq 100 ] || { echo "réponses inattendues" >&2; return 1; }
}

odd_t=() plain_t=()
for run in $(seq "$BENCH_RUNS"); do
    plain_t+=("$(timed fetch_many ete_plain.jpg)")
    odd_t+=("$(timed fetch_many %C3%A9t%C3%A9.jpg)")
    bench_log "$case_name, passe $run : accentué ${odd_t[-1]} s, simple ${plain_t[-1]} s"
done

bench_row "$case_name" "accented name" "$(median "${odd_t[@]}") s"
bench_row "$case_name" "plain name" "$(median "${plain_t[@]}") s"
bench_row "$case_name" "accented ÷ plain" "$(ratio "$(median "${odd_t[@]}")" "$(median "${plain_t[@]}")")" "report"
clear_folder "$BENCH_SEND"
