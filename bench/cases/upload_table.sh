# Unfinished uploads piling up: a phone that starts large files in slices and never ends them
# leaves an entry and a hidden file behind each, kept for a day. The cost of a new slice (the
# first 64 KiB of a 1 MiB file) and of a heartbeat, wall time and server CPU, with no unfinished
# upload, then with UPLOAD_TABLE_COUNT of them (20,000 by default, made by a few clients in
# parallel, for at most UPLOAD_TABLE_SETUP_LIMIT seconds); the server's RSS before and after, and
# the hidden files left in the reception folder. One pass, on a server of its own started empty
# and stopped afterwards, so the uploads it leaves weigh on no other case.
case_name="unfinished uploads"
server_stop
clear_folder "$BENCH_RECEPTION"
server_start

out=$BENCH_WORK/upload_table.tsv
timeout 900 python3 bench/upload_table_client.py "$SERVER_PORT" "$BENCH_TOKEN" "$SERVER_PID" "$BENCH_RECEPTION" \
    "${UPLOAD_TABLE_COUNT:-20000}" "${UPLOAD_TABLE_SAMPLES:-100}" "${UPLOAD_TABLE_CLIENTS:-4}" \
    "${UPLOAD_TABLE_SETUP_LIMIT:-480}" >"$out" ||
    bench_fail "$case_name : le client a échoué"
bench_client_rows "$case_name" "$out"
server_stop
clear_folder "$BENCH_RECEPTION"
