#!/usr/bin/env python3
"""The phone against a crowd of strangers (bench/cases/lockout.sh).

Strangers: CONNECTIONS connections that never show the token, spread over the loopback
addresses 127.0.0.2 and on, half of them silent and half trickling a head that never ends (a
byte a second); each one cut or turned away by the server comes back at once, as scanners do.
The phone: REQUESTS requests, each on a new connection from 127.0.0.1, taking turns between
GET /ping and GET / (the page), first with nobody else (the baseline), then among the strangers.
Meanwhile the server's threads, open descriptors and RSS are read from /proc every 0.2 s.

Prints the results as tab-separated rows: measure, value, budget.

    lockout_client.py PORT TOKEN SERVER_PID [CONNECTIONS ADDRESSES REQUESTS]
"""

import asyncio
import multiprocessing
import socket
import statistics
import sys
import threading
import time

import crowd

PORT = int(sys.argv[1])
TOKEN = sys.argv[2]
SERVER_PID = int(sys.argv[3])
CONNECTIONS = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
ADDRESSES = int(sys.argv[5]) if len(sys.argv) > 5 else 30
REQUESTS = int(sys.argv[6]) if len(sys.argv) > 6 else 200
PHONE_TIMEOUT = 5.0  # a request not answered by then counts as failed
PHONE_PAUSE = 0.1  # between two of the phone's requests: 200 of them span two token deadlines
TRICKLE_EVERY = 1.0


def server_figures():
    return crowd.server_figures(SERVER_PID)


def phone_request(target):
    """Seconds from connecting to the whole answer, or None when it failed."""
    got = crowd.get_whole(PORT, target, PHONE_TIMEOUT)
    if not got:
        return None
    seconds, data = got
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    if not lines[0].startswith("HTTP/1.1 200 "):
        return None
    for line in lines[1:]:
        k, _, v = line.partition(":")
        if k.strip().lower() == "content-length" and int(v) != len(body):
            return None
    return seconds


def phone(count):
    times = []
    for i in range(count):
        target = f"/ping?token={TOKEN}" if i % 2 == 0 else f"/?token={TOKEN}"
        times.append(phone_request(target))
        time.sleep(PHONE_PAUSE)
    return times


async def stranger(n, opened, stop):
    source = f"127.0.0.{2 + n % ADDRESSES}"
    trickle = n % 2 == 1
    while not stop.is_set():
        writer = None
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", PORT, local_addr=(source, 0))
            with opened.get_lock():
                opened.value += 1
            if trickle:
                writer.write(b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ")
            while not stop.is_set():
                # Whatever comes back (an answer, or the end) means the server let go.
                try:
                    async with asyncio.timeout(TRICKLE_EVERY):
                        if await reader.read(4096) == b"":
                            break
                except asyncio.TimeoutError:
                    pass
                if trickle:
                    writer.write(b"x")
                    await writer.drain()
        except OSError:
            await asyncio.sleep(0)
        finally:
            if writer:
                writer.close()


def strangers(opened, stop):
    """The crowd, in a process of its own: its event loop never delays the phone's requests."""
    crowd.run_crowd(lambda n: stranger(n, opened, stop), CONNECTIONS, stop)


def ms(seconds):
    return "-" if seconds != seconds else f"{seconds * 1000:.1f} ms"


def summary(times):
    ok = [t for t in times if t is not None]
    rate = 100.0 * len(ok) / len(times)
    if not ok:
        return rate, float("nan"), float("nan")
    ok.sort()
    p95 = ok[min(len(ok) - 1, int(round(0.95 * len(ok))) - 1)]
    return rate, statistics.median(ok), p95


def main():
    rows = []

    def row(measure, value, budget=""):
        rows.append(f"{measure}\t{value}\t{budget}")

    idle = server_figures()
    baseline = summary(phone(REQUESTS))

    opened = multiprocessing.Value("q", 0)
    stop = multiprocessing.Event()
    crowd_process = multiprocessing.Process(target=strangers, args=(opened, stop))
    crowd_process.start()
    figures = crowd.PeakFigures(SERVER_PID)
    # Every stranger connected once (or turned away) before the phone starts.
    deadline = time.monotonic() + 20
    while opened.value < CONNECTIONS and time.monotonic() < deadline:
        time.sleep(0.1)
    t0 = time.monotonic()
    opened_before = opened.value
    attacked = summary(phone(REQUESTS))
    seconds = time.monotonic() - t0
    opened_during = opened.value - opened_before
    stop.set()
    peak = figures.stop()
    crowd_process.join(30)
    if crowd_process.is_alive():
        crowd_process.kill()

    row(f"phone alone: success ({REQUESTS} requests)", f"{baseline[0]:.1f} %")
    row("phone alone: median latency", ms(baseline[1]))
    row("phone alone: 95th percentile", ms(baseline[2]))
    row(f"phone among strangers: success ({REQUESTS} requests)", f"{attacked[0]:.1f} %", "≥ 99 %")
    row("phone among strangers: median latency", ms(attacked[1]), "< 100 ms")
    row("phone among strangers: 95th percentile", ms(attacked[2]))
    row(f"strangers: connections ({ADDRESSES} addresses)", f"{CONNECTIONS}")
    row("strangers: connections made during the phone's requests", f"{opened_during} in {seconds:.0f} s")
    row("server threads idle → peak", f"{idle[0]} → {peak[0]}")
    row("server open descriptors idle → peak", f"{idle[1]} → {peak[1]}")
    row("server RSS idle → peak", f"{idle[2] / 1024:.1f} → {peak[2] / 1024:.1f} MiB")
    print("\n".join(rows))


if __name__ == "__main__":
    main()
