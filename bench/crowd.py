"""What the bench's crowd clients share: the server's own figures read from /proc, and a crowd of
asyncio clients run in a process of its own until told to stop."""
import asyncio
import os
import socket
import threading
import time


def server_figures(pid):
    """Threads, open descriptors and RSS (KiB) of the server now."""
    threads = rss = 0
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return threads, len(os.listdir(f"/proc/{pid}/fd")), rss


def server_cpu(pid):
    """Seconds of CPU the server has used so far."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class PeakFigures:
    """The server's figures at their peak, sampled every 0.2 s from a thread until stop()."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = list(server_figures(pid))
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._sample)
        self._thread.start()

    def _sample(self):
        while not self._done.wait(0.2):
            for i, v in enumerate(server_figures(self.pid)):
                self.peak[i] = max(self.peak[i], v)

    def stop(self):
        self._done.set()
        self._thread.join()
        return self.peak


def get_whole(port, target, timeout, source=None):
    """A GET on a new connection, as the phone makes one: (seconds to the whole answer, the answer's
    bytes), or None when it failed or took longer than `timeout`."""
    t0 = time.perf_counter()
    deadline = t0 + timeout
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                      source_address=(source, 0) if source else None) as s:
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while time.perf_counter() < deadline:
                s.settimeout(max(0.001, deadline - time.perf_counter()))
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            else:
                return None
    except OSError:
        return None
    return time.perf_counter() - t0, data


def run_crowd(client, count, stop):
    """Runs `count` of the coroutine `client(n)` until the multiprocessing event `stop` is set.
    Meant as a process's target, so the crowd's event loop never delays the phone's requests."""

    async def crowd():
        tasks = [asyncio.create_task(client(n)) for n in range(count)]
        while not stop.is_set():
            await asyncio.sleep(0.2)
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    asyncio.run(crowd())
