"""What the bench's crowd clients share: the server's own figures read from /proc, and a crowd of
asyncio clients run in a process of its own until told to stop."""
import asyncio
import os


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
