# Trickle: someone who has the QR code holds connections by sending an upload's token field and
# then a byte every 10 s. 300 such uploads, from one address and then from ten (127.0.0.2 and
# on), each coming back at once when cut; meanwhile the phone sends heartbeats every 2 s on
# connections of their own (4 s time-out) and files on 4 connections, and a slow phone sends
# slices at 1 Mbit/s on 4 connections, stalling now and then. Its heartbeats, uploads and the
# slow phone's slices are counted against the phone alone just before. One pass of each
# (TRICKLE_SECONDS each, 90 by default: about five minutes in all).
case_name="trickle, 300 uploads"
server_start

raise_open_files 4096

out=$BENCH_WORK/trickle.tsv
seconds=${TRICKLE_SECONDS:-90}
timeout $((seconds * 3 + 200)) python3 bench/trickle_client.py "$SERVER_PORT" "$BENCH_TOKEN" "$SERVER_PID" \
    "$BENCH_RECEPTION" "${TRICKLE_UPLOADS:-300}" "$seconds" >"$out" ||
    bench_fail "$case_name : le client a échoué"
bench_client_rows "$case_name" "$out"
