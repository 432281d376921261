#!/usr/bin/env python3
"""The phone against a token holder trickling uploads (bench/cases/trickle.sh).

Tricklers: TRICKLERS uploads that show the token (its field first, as the page sends it), start
a file and then send one byte every 10 s; each one cut or turned away by the server comes back
at once. First from one address (127.0.0.2), then from ten (127.0.0.2 to 127.0.0.11).

Meanwhile, from 127.0.0.1, the phone as its page behaves: a heartbeat (GET /ping) every 2 s,
each on a connection of its own, given up after 4 s; and uploads of 2 MiB files on 4
connections kept alive, one after the other with 2 s between two. And from 127.0.0.60 a
slow but honest phone: 4 connections sharing 1 Mbit/s, each sending slices of 1 MiB, every
other slice stalling 6 s halfway through.

Each phase lasts SECONDS; the phone alone is measured first for comparison. Every loop stops by
itself at the end of its phase.

Prints the results as tab-separated rows: measure, value, budget.

    trickle_client.py PORT TOKEN SERVER_PID RECEPTION [TRICKLERS SECONDS]
"""

import asyncio
import http.client
import multiprocessing
import os
import socket
import statistics
import sys
import threading
import time

import crowd

PORT = int(sys.argv[1])
TOKEN = sys.argv[2]
SERVER_PID = int(sys.argv[3])
RECEPTION = sys.argv[4]
TRICKLERS = int(sys.argv[5]) if len(sys.argv) > 5 else 300
SECONDS = float(sys.argv[6]) if len(sys.argv) > 6 else 90
BOUNDARY = "b0undaryTrickle"
PING_EVERY = 2.0
PING_TIMEOUT = 4.0
LANES = 4
FILE_SIZE = 2 * 1024 * 1024
TRICKLE_EVERY = 10.0
SLOW_RATE = 1_000_000 / 8  # bytes a second, shared by the slow phone's connections
SLOW_SLICE = 1024 * 1024
SLOW_STALL = 6.0
PHONE = "127.0.0.1"
SLOW_PHONE = "127.0.0.60"


def multipart(name, size):
    """The head and the body's first part of an upload of `size` bytes, and the body's end."""
    fields = (
        f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n{TOKEN}\r\n"
        f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"{name}\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n"
    ).encode()
    tail = f"\r\n--{BOUNDARY}--\r\n".encode()
    head = (
        f"POST /upload HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n"
        f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
        f"Content-Length: {len(fields) + size + len(tail)}\r\n\r\n"
    ).encode()
    return head + fields, tail


def server_figures():
    return crowd.server_figures(SERVER_PID)


def server_cpu():
    return crowd.server_cpu(SERVER_PID)


# --- the phone -----------------------------------------------------------------------------


def heartbeat():
    """Seconds to the answer, or None when none came within the time-out."""
    got = crowd.get_whole(PORT, f"/ping?token={TOKEN}", PING_TIMEOUT, PHONE)
    return got[0] if got and got[1].startswith(b"HTTP/1.1 200 ") else None


def heartbeats(until, results):
    """One every PING_EVERY from when the one before left, each on its own thread."""
    threads = []
    while time.monotonic() < until:
        slot = len(results)
        results.append(None)

        def one(i=slot):
            results[i] = heartbeat()

        t = threading.Thread(target=one)
        t.start()
        threads.append(t)
        time.sleep(PING_EVERY)
    for t in threads:
        t.join()


def upload_lane(lane, until, stats, lock):
    """Files one after the other on a connection kept alive, opened again when lost."""
    payload = os.urandom(FILE_SIZE)
    conn = None
    n = 0
    while time.monotonic() < until:
        n += 1
        head, tail = multipart(f"phone_{lane}_{n}.bin", FILE_SIZE)
        ok = False
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30, source_address=(PHONE, 0))
                conn.connect()
            conn.sock.sendall(head + payload + tail)
            r = http.client.HTTPResponse(conn.sock, method="POST")
            r.begin()
            body = r.read()
            ok = r.status == 200 and b'"count":1' in body
            if r.will_close:
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException):
            if conn:
                conn.close()
            conn = None
        with lock:
            stats["uploads"] += 1
            stats["uploads_ok"] += ok
        time.sleep(2.0)
    if conn:
        conn.close()


def slow_lane(lane, until, stats, lock):
    """Slices at a quarter of 1 Mbit/s; every other one stalls halfway through."""
    rate = SLOW_RATE / LANES
    piece = 4096
    n = 0
    while time.monotonic() < until:
        n += 1
        head, tail = multipart(f"slow_{lane}_{n}.bin", SLOW_SLICE)
        outcome = "refused"  # nothing of the slice went through
        t0 = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=30, source_address=(SLOW_PHONE, 0)) as s:
                s.sendall(head)
                sent = 0
                stalled = n % 2 == 1
                start = time.monotonic()
                while sent < SLOW_SLICE:
                    if time.monotonic() > until + 60:
                        raise OSError("phase over")
                    n_bytes = min(piece, SLOW_SLICE - sent)
                    s.sendall(b"s" * n_bytes)
                    sent += n_bytes
                    outcome = "cut"
                    if stalled and sent >= SLOW_SLICE // 2:
                        stalled = False
                        time.sleep(SLOW_STALL)
                        start += SLOW_STALL
                    wait = start + sent / rate - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
                s.sendall(tail)
                data = s.recv(65536)
                outcome = "ok" if data.startswith(b"HTTP/1.1 200 ") else "refused" if data else "cut"
        except OSError:
            pass
        with lock:
            stats["slow_" + outcome] += 1
            if outcome == "ok":
                stats["slow_seconds"] += time.monotonic() - t0
        if outcome != "ok":
            time.sleep(1.0)  # as the page waits before sending a slice again


# --- the tricklers -------------------------------------------------------------------------


async def trickler(n, addresses, counts, lifetimes, stop):
    source = f"127.0.0.{2 + n % addresses}"
    head, _ = multipart(f"trickle_{n}.bin", 100_000_000)
    while not stop.is_set():
        writer = None
        t0 = time.monotonic()
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", PORT, local_addr=(source, 0))
            writer.write(head)
            await writer.drain()
            with counts.get_lock():
                counts[0] += 1
            while not stop.is_set():
                # Whatever comes back (an answer, or the end) means the server let go.
                try:
                    async with asyncio.timeout(TRICKLE_EVERY):
                        if await reader.read(4096) == b"":
                            break
                except asyncio.TimeoutError:
                    writer.write(b"t")
                    await writer.drain()
                    continue
                break
        except OSError:
            pass
        finally:
            if writer:
                writer.close()
        if stop.is_set():
            break
        lived = time.monotonic() - t0
        # Turned away on arrival, or let in and cut later.
        if lived < 1.0:
            with counts.get_lock():
                counts[1] += 1
        else:
            with counts.get_lock():
                counts[2] += 1
            lifetimes.put(lived)
        await asyncio.sleep(0)


def tricklers(addresses, counts, lifetimes, stop):
    """In a process of its own: its event loop never delays the phone."""
    crowd.run_crowd(lambda n: trickler(n, addresses, counts, lifetimes, stop), TRICKLERS, stop)


# --- one phase -----------------------------------------------------------------------------


def phase(addresses):
    """The phone (and the slow phone) for SECONDS, among tricklers from `addresses` (0: none)."""
    counts = multiprocessing.Array("q", 3)  # connections made, turned away, cut after a while
    lifetimes = multiprocessing.Queue()
    stop = multiprocessing.Event()
    crowd_process = None
    if addresses:
        crowd_process = multiprocessing.Process(target=tricklers, args=(addresses, counts, lifetimes, stop))
        crowd_process.start()
        # Every trickler in (or turned away) before the phone starts.
        deadline = time.monotonic() + 20
        while counts[0] < TRICKLERS and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(1.0)
    figures = crowd.PeakFigures(SERVER_PID)
    before = list(counts)
    cpu_before = server_cpu()
    until = time.monotonic() + SECONDS
    stats = {k: 0 for k in ("uploads", "uploads_ok", "slow_ok", "slow_cut", "slow_refused", "slow_seconds")}
    lock = threading.Lock()
    beats = []
    workers = [threading.Thread(target=heartbeats, args=(until, beats))]
    workers += [threading.Thread(target=upload_lane, args=(i, until, stats, lock)) for i in range(LANES)]
    workers += [threading.Thread(target=slow_lane, args=(i, until, stats, lock)) for i in range(LANES)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    counted = [now - then for now, then in zip(counts, before)]
    cpu = server_cpu() - cpu_before
    stop.set()
    peak = figures.stop()
    lived = []
    while True:
        try:
            lived.append(lifetimes.get(timeout=0.5 if crowd_process else 0.01))
        except Exception:  # empty
            break
    if crowd_process:
        crowd_process.join(30)
        if crowd_process.is_alive():
            crowd_process.kill()
    return beats, stats, counted, lived, peak, cpu


def ms(seconds):
    return "-" if seconds != seconds else f"{seconds * 1000:.1f} ms"


def main():
    rows = []

    def row(measure, value, budget=""):
        rows.append(f"{measure}\t{value}\t{budget}")

    idle = server_figures()
    for label, addresses in (("alone", 0), ("1 address", 1), ("10 addresses", 10)):
        beats, stats, counts, lived, peak, cpu = phase(addresses)
        ok = sorted(t for t in beats if t is not None)
        where = "phone alone" if not addresses else f"{TRICKLERS} tricklers from {label}"
        row(
            f"{where}: heartbeats answered within 4 s",
            f"{len(ok)}/{len(beats)} ({100.0 * len(ok) / max(1, len(beats)):.1f} %)",
            "≥ 99 %",
        )
        if ok:
            row(f"{where}: heartbeat median, 95th percentile",
                f"{ms(statistics.median(ok))}, {ms(ok[min(len(ok) - 1, int(round(0.95 * len(ok))) - 1)])}")
        row(f"{where}: phone's 2 MiB uploads saved", f"{stats['uploads_ok']}/{stats['uploads']}", "all")
        slow_total = stats["slow_ok"] + stats["slow_cut"] + stats["slow_refused"]
        row(f"{where}: 1 Mbit/s phone's 1 MiB slices saved (cut, refused)",
            f"{stats['slow_ok']}/{slow_total} ({stats['slow_cut']}, {stats['slow_refused']})", "0 cut")
        if stats["slow_ok"]:
            row(f"{where}: 1 Mbit/s phone's slice time", f"{stats['slow_seconds'] / stats['slow_ok']:.1f} s")
        if addresses:
            row(f"{where}: their connections during {SECONDS:.0f} s (turned away, cut later)",
                f"{counts[0]} ({counts[1]}, {counts[2]})")
            if lived:
                row(f"{where}: life of a trickler let in, median", f"{statistics.median(lived):.1f} s")
        row(f"{where}: server CPU", f"{cpu:.0f} s in {SECONDS:.0f} s")
        row(f"{where}: server threads, descriptors, RSS at peak",
            f"{peak[0]}, {peak[1]}, {peak[2] / 1024:.1f} MiB")
        # What was received goes, so the phases don't fill the disk.
        for name in os.listdir(RECEPTION):
            path = os.path.join(RECEPTION, name)
            if os.path.isfile(path):
                os.remove(path)
    row("server idle: threads, descriptors, RSS", f"{idle[0]}, {idle[1]}, {idle[2] / 1024:.1f} MiB")
    print("\n".join(rows))


if __name__ == "__main__":
    main()
