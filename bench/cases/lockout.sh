# Lock-out: with the port forwarded, strangers open connections all day and never show the
# token. 1,000 such connections from 30 addresses (127.0.0.2 to 127.0.0.31), half silent and
# half trickling a head, each coming back at once when cut; meanwhile the phone makes 200
# requests on new connections (GET /ping and the page). Its success rate and latencies are
# compared with the same requests made alone just before, and the server's threads, open
# descriptors and RSS at their peak with their idle values. One pass (about a minute).
case_name="lock-out, 1000 strangers"
server_start

# The strangers' client holds over a thousand sockets. The server keeps the limit it was started
# with, as the program would.
raise_open_files 4096

out=$BENCH_WORK/lockout.tsv
timeout 300 python3 bench/lockout_client.py "$SERVER_PORT" "$BENCH_TOKEN" "$SERVER_PID" \
    "${LOCKOUT_CONNECTIONS:-1000}" "${LOCKOUT_ADDRESSES:-30}" "${LOCKOUT_REQUESTS:-200}" >"$out" ||
    bench_fail "$case_name : le client a échoué"
bench_client_rows "$case_name" "$out"
