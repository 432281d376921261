# Shared helpers of the benchmark cases (bench/cases/*.sh), sourced by scripts/bench.
# Every case measures the program against limits taken in the same run on the same machine and
# disk, takes the median of BENCH_RUNS runs, and adds rows to the results with bench_row.
#
# Set by scripts/bench before sourcing: BENCH_SERVER (the standalone_server program),
# BENCH_TEMPLATES (the page folder it serves), BENCH_WORK (an empty work folder on the disk
# under test). scripts/bench then calls bench_init once; a script of a case that sources this
# file again (bench/link/run.sh) adds its rows to the same results.

BENCH_RUNS=${BENCH_RUNS:-3}
BENCH_MAIN_PID=$$
BENCH_TOKEN=benchToken_0123456789ab
BENCH_RESULTS=$BENCH_WORK/results.tsv
BENCH_RECEPTION=$BENCH_WORK/reception
BENCH_SEND=$BENCH_WORK/send
BENCH_INPUTS=$BENCH_WORK/inputs
SERVER_PID=
SERVER_PORT=
# Where our server listens, and the commands (empty: none) that run it and the clients that
# check it there: the link case runs them in network namespaces.
SERVER_HOST=127.0.0.1
SERVER_IN=()
CLIENT_IN=()
NGINX_PID=
NGINX_PORT=

bench_init() {
    mkdir -p "$BENCH_RECEPTION" "$BENCH_SEND" "$BENCH_INPUTS"
    : >"$BENCH_RESULTS"
}

bench_log() { echo "[bench] $*" >&2; }
# Ends the whole bench, also from inside $(...), where a plain exit would end only the subshell.
bench_fail() {
    echo "[bench] ÉCHEC : $*" >&2
    kill -TERM "$BENCH_MAIN_PID" 2>/dev/null
    exit 1
}

# --- results -------------------------------------------------------------------------------

# bench_row CASE MEASURE VALUE [BUDGET]: one line of the final table.
bench_row() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "${4:-}" >>"$BENCH_RESULTS"; }

# The rows a case's client wrote (measure, value, budget: one per line, tab-separated) go to the
# table; then the server must still answer.
bench_client_rows() {
    local case_name=$1 measure value budget
    while IFS=$'\t' read -r measure value budget; do
        bench_log "$case_name : $measure : $value"
        bench_row "$case_name" "$measure" "$value" "$budget"
    done <"$2"
    "${CLIENT_IN[@]}" curl -sS --noproxy '*' --max-time 10 -o /dev/null -f "$(server_url "/ping?token=$BENCH_TOKEN")" ||
        bench_fail "$case_name : le serveur ne répond plus"
}

bench_print_table() {
    python3 - "$BENCH_RESULTS" <<'PY'
import sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1], encoding="utf-8") if line.strip()]
rows = [["Case", "Measure", "Median", "Budget"]] + rows
w = [max(len(r[i]) for r in rows) for i in range(3)]
last = None
for r in rows:
    name = "" if r[0] == last else r[0]
    last = r[0]
    print(f"{name:<{w[0]}}  {r[1]:<{w[1]}}  {r[2]:>{w[2]}}  {r[3]}".rstrip())
PY
}

# --- numbers -------------------------------------------------------------------------------

now() { date +%s.%N; }

# Lets this shell's clients open up to $1 descriptors (as far as the hard limit allows); a server
# started before keeps the limit it was started with, as the program would.
raise_open_files() {
    local want=$1 hard
    hard=$(ulimit -Hn)
    [ "$hard" = unlimited ] || [ "$hard" -ge "$want" ] || want=$hard
    if [ "$(ulimit -Sn)" != unlimited ] && [ "$(ulimit -Sn)" -lt "$want" ]; then ulimit -Sn "$want"; fi
}

# median V...: the middle value (the mean of the two middle ones for an even count).
median() {
    printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# mib_per_s BYTES SECONDS
mib_per_s() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / 1048576 / s }'; }
# ratio A B, two decimals
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
# kib_to_mib KIB, one decimal
kib_to_mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# timed CMD...: runs CMD (its output discarded) and prints the seconds it took; fails the bench
# when CMD fails.
timed() {
    local t0 t1
    t0=$(now)
    "$@" >/dev/null || bench_fail "$* a échoué"
    t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }'
}

# Seconds `cp` takes to copy the files into the folder DEST on the same disk (the physical limit
# the uploads are compared with); the copy is removed afterwards.
#   timed_cp DEST FILE...
timed_cp() {
    local dest=$1
    shift
    mkdir -p "$dest"
    timed cp "$@" "$dest/"
    rm -rf "$dest"
}

# Writeback of one run must not slow the next one down.
settle() { sync; }

# make_random_file PATH BYTES: incompressible content, made once per bench.
make_random_file() {
    [ -f "$1" ] && [ "$(stat -c %s "$1")" -eq "$2" ] && return 0
    head -c "$2" /dev/urandom >"$1"
}

clear_folder() { find "$1" -mindepth 1 -delete; }

# --- memory of the server (kB) ----------------------------------------------------------------

# Resets the peak RSS of the process and remembers its RSS now.
rss_reset() {
    echo 5 >"/proc/$1/clear_refs"
    RSS_BASE=$(awk '/^VmRSS:/ { print $2 }' "/proc/$1/status")
}
# Peak RSS growth since rss_reset, in KiB.
rss_growth() {
    local hwm
    hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$1/status")
    echo $((hwm - RSS_BASE))
}
# Peak RSS since rss_reset (the whole process), in KiB.
rss_peak() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# --- our server ------------------------------------------------------------------------------

# Options the next server_start adds to the server's command line (a case sets and clears them).
SERVER_ARGS=()
server_start() {
    [ -n "$SERVER_PID" ] && return 0
    local portfile=$BENCH_WORK/server.port
    "${SERVER_IN[@]}" "$BENCH_SERVER" --until-signal --bind "$SERVER_HOST" --token "$BENCH_TOKEN" \
        --templates "$BENCH_TEMPLATES" --reception "$BENCH_RECEPTION" --send "$BENCH_SEND" "${SERVER_ARGS[@]}" \
        >"$portfile" &
    SERVER_PID=$!
    local i
    for i in $(seq 100); do
        grep -q '^PORT ' "$portfile" && break
        sleep 0.05
    done
    SERVER_PORT=$(sed -n 's/^PORT //p' "$portfile" | head -n1)
    [ -n "$SERVER_PORT" ] || bench_fail "le serveur de mesure n'a pas démarré"
    UPLOAD_URL=http://$SERVER_HOST:$SERVER_PORT/upload
    bench_log "serveur sur $SERVER_HOST:$SERVER_PORT (pid $SERVER_PID)"
}

# Stops our server, so the next case starts one with nothing held from this one.
server_stop() {
    [ -n "$SERVER_PID" ] || return 0
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=
    SERVER_PORT=
}

server_url() { echo "http://$SERVER_HOST:$SERVER_PORT$1"; }
# Fixed once the server runs; read without a subshell inside timings.
UPLOAD_URL=

# upload_files PATH...: one multipart POST of the files, as the transfer page sends it; fails
# unless every file was saved.
upload_files() {
    local args=(-F "token=$BENCH_TOKEN") f
    for f in "$@"; do args+=(-F "files[]=@$f"); done
    local answer
    answer=$(curl -sS --noproxy '*' -H 'Expect:' "${args[@]}" "$UPLOAD_URL") || return 1
    case "$answer" in
    *"\"count\":$#"*) return 0 ;;
    *)
        echo "réponse inattendue : $answer" >&2
        return 1
        ;;
    esac
}

# --- nginx, the peer -------------------------------------------------------------------------

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# nginx with a configuration of its own: PUT into $BENCH_WORK/nginx/root/put/ with the body
# written to a file on the same disk, and plain GET (sendfile) from $BENCH_SEND under /get/.
nginx_start() {
    [ -n "$NGINX_PID" ] && return 0
    local dir=$BENCH_WORK/nginx
    mkdir -p "$dir/root/put" "$dir/body" "$dir/logs"
    NGINX_PORT=$(free_port)
    local user_line=""
    [ "$(id -u)" -eq 0 ] && user_line="user root;"
    cat >"$dir/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 256; }
http {
    access_log off;
    default_type application/octet-stream;
    sendfile on;
    client_body_temp_path $dir/body;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        location /put/ {
            root $dir/root;
            dav_methods PUT;
            create_full_put_path on;
            client_max_body_size 0;
            client_body_in_file_only on;
        }
        location /get/ {
            alias $BENCH_SEND/;
        }
    }
}
CONF
    nginx -p "$dir" -e "$dir/logs/error.log" -c "$dir/nginx.conf" &
    NGINX_PID=$!
    local i
    for i in $(seq 100); do
        curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$NGINX_PORT/" && break
        sleep 0.05
    done
    bench_log "nginx sur 127.0.0.1:$NGINX_PORT (pid $NGINX_PID)"
}

nginx_url() { echo "http://127.0.0.1:$NGINX_PORT$1"; }
nginx_put_folder() { echo "$BENCH_WORK/nginx/root/put"; }

# nginx_put_config CONFIG PATH...: writes a curl config that PUTs each file over one
# connection; nginx_put_files CONFIG runs it. Made apart so the timing holds no shell work.
nginx_put_config() {
    local cfg=$1 f
    shift
    # Like a browser, no "Expect: 100-continue": on a reused connection curl then waits about
    # 100 ms per request, which would measure curl's wait and not nginx.
    echo 'header = "Expect:"' >"$cfg"
    for f in "$@"; do
        printf 'upload-file = "%s"\nurl = "http://127.0.0.1:%s/put/%s"\noutput = "/dev/null"\n' \
            "$f" "$NGINX_PORT" "${f##*/}" >>"$cfg"
    done
}
nginx_put_files() { curl -sSf --noproxy '*' -K "$1"; }

# The rows of an upload case from its timings (ours_t, cp_t, peer_t) and RSS samples (rss):
# throughput of each over `bytes`, the two ratios and the memory growth.
#   report_upload CASE LABEL BYTES CP_BUDGET [RSS_BUDGET]
report_upload() {
    local case_name=$1 label=$2 bytes=$3 cp_budget=$4 rss_budget=${5:-}
    local ours cp_rate peer
    ours=$(mib_per_s "$bytes" "$(median "${ours_t[@]}")")
    cp_rate=$(mib_per_s "$bytes" "$(median "${cp_t[@]}")")
    peer=$(mib_per_s "$bytes" "$(median "${peer_t[@]}")")
    bench_row "$case_name" "$label" "$ours MiB/s"
    bench_row "$case_name" "cp" "$cp_rate MiB/s"
    bench_row "$case_name" "nginx PUT" "$peer MiB/s"
    bench_row "$case_name" "Plovarin ÷ cp" "$(ratio "$ours" "$cp_rate")" "$cp_budget"
    bench_row "$case_name" "Plovarin ÷ nginx PUT" "$(ratio "$ours" "$peer")"
    bench_row "$case_name" "peak RSS growth" "$(kib_to_mib "$(median "${rss[@]}")") MiB" "$rss_budget"
}

# Both servers stop on their signal, so waiting for them gives 143 or the like: under "set -e"
# that status must not end the clean-up half way (nginx was left running, holding the output).
bench_cleanup() {
    if [ -n "$SERVER_PID" ]; then
        kill "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
    fi
    if [ -n "$NGINX_PID" ]; then
        kill -QUIT "$NGINX_PID" 2>/dev/null || true
        wait "$NGINX_PID" 2>/dev/null || true
    fi
    SERVER_PID=
    NGINX_PID=
    return 0
}
