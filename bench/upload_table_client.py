#!/usr/bin/env python3
"""Unfinished sliced uploads piling up (bench/cases/upload_table.sh).

Measures, with no unfinished upload held, then again with UNFINISHED of them:
  - a new slice: the first slice (SLICE_BYTES) of a new upload of TOTAL_BYTES, which stays
    unfinished;
  - a heartbeat: GET /ping.
Each request goes over a kept-alive connection and is timed alone: its wall time, and the CPU
the server spent on it (the sum over its threads of /proc/PID/task/*/schedstat, in
nanoseconds; when the system has no schedstat, the mean from /proc/PID/stat's ticks over the
whole series). The figures are medians. Between the two, the unfinished uploads are made by a
few clients in parallel, each over one kept-alive connection, with a small first slice of the
same total. The server's RSS is read before and after, and the hidden files in the reception
folder counted.

Prints the results as tab-separated rows: measure, value, budget.

The set-up stops at SETUP_LIMIT seconds even short of UNFINISHED (when every new upload costs
in proportion to those held, it is quadratic): the figures then say how many were made.

    upload_table_client.py PORT TOKEN SERVER_PID RECEPTION [UNFINISHED SAMPLES CLIENTS SETUP_LIMIT]
"""

import http.client
import multiprocessing
import os
import statistics
import sys
import time
import uuid

PORT = int(sys.argv[1])
TOKEN = sys.argv[2]
SERVER_PID = int(sys.argv[3])
RECEPTION = sys.argv[4]
UNFINISHED = int(sys.argv[5]) if len(sys.argv) > 5 else 20000
SAMPLES = int(sys.argv[6]) if len(sys.argv) > 6 else 100
CLIENTS = int(sys.argv[7]) if len(sys.argv) > 7 else 4
SETUP_LIMIT = float(sys.argv[8]) if len(sys.argv) > 8 else 480.0

TOTAL_BYTES = 1024 * 1024
SLICE_BYTES = 64 * 1024  # the measured slices
SETUP_SLICE_BYTES = 1024  # the slices that fill the table
TEMP_PREFIX = ".plovarin-upload-"
FILL_CHUNK = 500  # uploads a set-up client makes over one connection
PROGRESS_EVERY = 5000
TIMEOUT = 120.0
CLK_TCK = os.sysconf("SC_CLK_TCK")
BOUNDARY = "benchTableBoundary7MA4YWxkTrZu0gW"
SLICE_CONTENT = os.urandom(SLICE_BYTES)
SETUP_CONTENT = os.urandom(SETUP_SLICE_BYTES)


class Failure(Exception):
    pass


# --- the server's figures ------------------------------------------------------------------


def thread_cpu_ns():
    """CPU nanoseconds of each live thread of the server, by thread id; None without schedstat."""
    out = {}
    base = f"/proc/{SERVER_PID}/task"
    try:
        tids = os.listdir(base)
    except OSError:
        return None
    for tid in tids:
        try:
            with open(f"{base}/{tid}/schedstat", encoding="ascii") as f:
                out[tid] = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue  # the thread ended meanwhile
    return out or None


def cpu_between(before, after):
    """CPU spent between two thread_cpu_ns() readings; a thread that ended meanwhile loses only
    its last moments, one that started counts whole."""
    if before is None or after is None:
        return None
    return sum(ns - before.get(tid, 0) for tid, ns in after.items()) / 1e9


def process_cpu_seconds():
    """utime + stime of the whole server, threads that ended included (in ticks)."""
    with open(f"/proc/{SERVER_PID}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def rss_kib():
    with open(f"/proc/{SERVER_PID}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise Failure("no VmRSS for the server")


def hidden_files():
    return sum(1 for name in os.listdir(RECEPTION) if name.startswith(TEMP_PREFIX))


# --- requests ------------------------------------------------------------------------------


def slice_body(upload_id, content):
    head = "".join(
        f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'
        for k, v in (("token", TOKEN), ("upload_id", upload_id), ("offset", 0), ("total", TOTAL_BYTES))
    )
    head += (
        f"--{BOUNDARY}\r\n"
        'Content-Disposition: form-data; name="files[]"; filename="table.bin"\r\n'
        "Content-Type: application/octet-stream\r\n\r\n"
    )
    return head.encode() + content + f"\r\n--{BOUNDARY}--\r\n".encode()


SLICE_HEADERS = {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}


def new_id():
    return "benchTable_" + uuid.uuid4().hex


def connect():
    return http.client.HTTPConnection("127.0.0.1", PORT, timeout=TIMEOUT)


def send_slice(conn, body, size):
    conn.request("POST", "/upload", body=body, headers=SLICE_HEADERS)
    answer = conn.getresponse()
    data = answer.read()
    if answer.status != 200 or f'"received":{size}'.encode() not in data:
        raise Failure(f"new slice answered {answer.status}: {data[:200]!r}")


def send_ping(conn):
    conn.request("GET", f"/ping?token={TOKEN}")
    answer = conn.getresponse()
    answer.read()
    if answer.status != 200:
        raise Failure(f"heartbeat answered {answer.status}")


def measure(conn, kind):
    """Median wall time and median server CPU (seconds) of SAMPLES requests of one kind."""
    walls, cpus = [], []
    cpu0 = process_cpu_seconds()
    for _ in range(SAMPLES):
        body = slice_body(new_id(), SLICE_CONTENT) if kind == "slice" else None
        before = thread_cpu_ns()
        t0 = time.perf_counter()
        if body is None:
            send_ping(conn)
        else:
            send_slice(conn, body, SLICE_BYTES)
        walls.append(time.perf_counter() - t0)
        cpus.append(cpu_between(before, thread_cpu_ns()))
    mean_cpu = (process_cpu_seconds() - cpu0) / SAMPLES
    cpu = statistics.median(cpus) if None not in cpus else mean_cpu
    return statistics.median(walls), cpu


# When the set-up stops, in time.monotonic() seconds (the same clock in the clients).
setup_deadline = 0.0


def fill(count):
    """A share of the set-up: up to `count` new uploads over one kept-alive connection; returns
    how many were made before the deadline."""
    made = 0
    conn = connect()
    try:
        while made < count and time.monotonic() < setup_deadline:
            send_slice(conn, slice_body(new_id(), SETUP_CONTENT), SETUP_SLICE_BYTES)
            made += 1
    finally:
        conn.close()
    return made


# --- the run -------------------------------------------------------------------------------


def ms(seconds):
    return f"{seconds * 1000:.2f} ms"


def ratio(a, b):
    return f"{a / b:.2f}" if b > 0 else "-"


def main():
    rows = []

    def row(measure, value, budget=""):
        rows.append(f"{measure}\t{value}\t{budget}")

    conn = connect()
    # Warms up the connection and the folder before any timing.
    send_ping(conn)
    send_slice(conn, slice_body(new_id(), SLICE_CONTENT), SLICE_BYTES)
    rss_empty = rss_kib()
    empty = {kind: measure(conn, kind) for kind in ("slice", "ping")}
    conn.close()

    global setup_deadline
    t0 = time.monotonic()
    setup_deadline = t0 + SETUP_LIMIT  # before the pool: its clients are forked with it
    chunks = [min(FILL_CHUNK, UNFINISHED - n) for n in range(0, UNFINISHED, FILL_CHUNK)]
    made = 0
    next_progress = PROGRESS_EVERY
    with multiprocessing.Pool(CLIENTS) as pool:
        for count in pool.imap_unordered(fill, chunks):
            made += count
            if made >= next_progress:
                next_progress += PROGRESS_EVERY
                print(f"[bench] set-up: {made} uploads made in {time.monotonic() - t0:.0f} s", file=sys.stderr)
    setup_seconds = time.monotonic() - t0
    if made < UNFINISHED:
        print(f"[bench] set-up stopped at its limit of {SETUP_LIMIT:.0f} s: {made} uploads made", file=sys.stderr)

    conn = connect()
    send_ping(conn)
    full = {kind: measure(conn, kind) for kind in ("slice", "ping")}
    conn.close()
    rss_full = rss_kib()
    held_before = 1 + SAMPLES  # the warm-up slice and the measured ones
    files = hidden_files()

    labels = {"slice": f"new slice ({SLICE_BYTES // 1024} KiB of {TOTAL_BYTES // 1048576} MiB)", "ping": "heartbeat"}
    for kind, label in labels.items():
        (wall_e, cpu_e), (wall_f, cpu_f) = empty[kind], full[kind]
        row(f"{label}: wall, empty table", ms(wall_e))
        row(f"{label}: wall, {made} unfinished", ms(wall_f))
        row(f"{label}: wall, table ÷ empty", ratio(wall_f, wall_e), "≤ 1.2")
        row(f"{label}: server CPU, empty table", ms(cpu_e))
        row(f"{label}: server CPU, {made} unfinished", ms(cpu_f))
        row(f"{label}: server CPU, table ÷ empty", ratio(cpu_f, cpu_e), "≤ 1.2")
    cut = "" if made == UNFINISHED else f" (cut at its limit, {UNFINISHED} wanted)"
    row(f"set-up: {made} new uploads, {CLIENTS} clients{cut}", f"{setup_seconds:.1f} s")
    row("server RSS empty → with the table", f"{rss_empty / 1024:.1f} → {rss_full / 1024:.1f} MiB")
    row("unfinished uploads made in all", f"{made + held_before + SAMPLES}")
    row("hidden files in the reception folder", f"{files}", "≤ 1000")
    print("\n".join(rows))


if __name__ == "__main__":
    try:
        main()
    except (Failure, OSError, http.client.HTTPException) as e:
        print(f"upload_table_client: {e}", file=sys.stderr)
        sys.exit(1)
