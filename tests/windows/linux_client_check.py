#!/usr/bin/env python3
"""The Windows build of the server (standalone_server.exe, run under Wine) answering the clients a
phone stands for here: Linux curl uploads and downloads byte for byte, the archive passes
python's own ZIP checker, and a second server on the same port is refused.

    linux_client_check.py --emulator wine --server standalone_server.exe --templates DIR
"""

import argparse
import hashlib
import json
import os
import queue
import random
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
from pathlib import Path

TOKEN = "Linux-_abcdefghijklmnop"
UTF8_NAMES = ["été à Noël.jpg", "plage 🏖️ 2024.png", "写真 東京.mp4", "Ωmega ñandú.JPG"]

results = {"passed": 0, "failed": 0}


def check(ok, what):
    results["passed" if ok else "failed"] += 1
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    return ok


def windows_path(emulator, path):
    # The Windows program is handed Windows paths; Wine's Z: drive is the Linux root. Output goes
    # through a file, not a pipe: a wineserver started on the way would hold a pipe open.
    if not emulator:
        return str(path)
    with tempfile.TemporaryFile() as out:
        subprocess.run(["winepath", "-w", str(path)], check=True, stdout=out, stderr=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL, timeout=120)
        out.seek(0)
        return out.read().decode().strip()


class Server:
    def __init__(self, args, reception, send, port):
        cmd = [args.emulator, args.server] if args.emulator else [args.server]
        cmd += ["--token", TOKEN, "--templates", windows_path(args.emulator, args.templates),
                "--reception", windows_path(args.emulator, reception),
                "--send", windows_path(args.emulator, send), "--port", str(port)]
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.err, text=True, encoding="utf-8")
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\r\n"))
        self.lines.put(None)

    def port(self, timeout=120):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=1)
            except queue.Empty:
                continue
            if line is None:
                return None
            if line.startswith("PORT "):
                return int(line.split()[1])
        return None

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def curl(*args):
    return subprocess.run(["curl", "-sS", "--noproxy", "*", "--max-time", "120", *args],
                          capture_output=True)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--emulator", default="")
    parser.add_argument("--server", required=True)
    parser.add_argument("--templates", required=True)
    args = parser.parse_args()

    rng = random.Random(20240101)
    with tempfile.TemporaryDirectory(prefix="plovarin-wine-") as tmp:
        tmp = Path(tmp)
        reception, send = tmp / "reception", tmp / "send"
        reception.mkdir()
        send.mkdir()
        # Every byte value, CR LF and Ctrl-Z included, and more than one read's worth.
        big = rng.randbytes(3 * 1024 * 1024 + 17) + b"\r\n\x1a\n"
        files = {name: name.encode() + rng.randbytes(50000) for name in UTF8_NAMES}
        files["IMG_0002.JPG"] = big
        for name, data in files.items():
            (send / name).write_bytes(data)
        upload_src = tmp / "upload.bin"
        upload_src.write_bytes(big[::-1])

        server = Server(args, reception, send, 0)
        port = server.port()
        if not check(port is not None, "the Windows server starts and tells its port"):
            print(server.stderr())
            server.stop()
            return finish()
        base = f"http://127.0.0.1:{port}"
        try:
            # Upload: the bytes land unchanged, under the sanitised name and a time stamp.
            r = curl("-F", f"token={TOKEN}", "-F", f"files[]=@{upload_src};filename=vidéo 📷 東京.MP4",
                     f"{base}/upload")
            answer = json.loads(r.stdout or b"{}")
            check(answer.get("success") is True and answer.get("count") == 1, f"upload answered {answer}")
            saved = sorted(p.name for p in reception.iterdir())
            check(len(saved) == 1 and saved[0].startswith("video_") and saved[0].endswith(".MP4"),
                  f"upload saved as {saved}")
            if saved:
                check((reception / saved[0]).read_bytes() == upload_src.read_bytes(),
                      "the uploaded file is byte-identical")

            # Listing: the names exactly as on disk, in UTF-8.
            r = curl(f"{base}/list-files?token={TOKEN}")
            listed = {f["name"]: f["size"] for f in json.loads(r.stdout or b'{"files": []}')["files"]}
            check(listed == {n: len(d) for n, d in files.items()}, f"listing {sorted(listed)}")

            # One file, from disk through the C runtime descriptor.
            out = tmp / "download.bin"
            r = curl("-o", str(out), "-w", "%{http_code}", f"{base}/download/IMG_0002.JPG?token={TOKEN}")
            check(r.stdout == b"200" and out.read_bytes() == big, "single download is byte-identical")

            # Everything: a ZIP that python's checker accepts, names in UTF-8, contents intact.
            archive = tmp / "all.zip"
            r = curl("-o", str(archive), "-w", "%{http_code}", f"{base}/download-all?token={TOKEN}")
            check(r.stdout == b"200", f"download-all answered {r.stdout!r}")
            t = subprocess.run([sys.executable, "-m", "zipfile", "-t", str(archive)], capture_output=True,
                               text=True)
            check(t.returncode == 0, f"python3 -m zipfile -t: {t.stdout.strip()} {t.stderr.strip()}")
            if t.returncode == 0:
                with zipfile.ZipFile(archive) as z:
                    entries = {i.filename: i for i in z.infolist()}
                    check(set(entries) == set(files), f"archive names {sorted(entries)}")
                    check(all(sha(z.read(n)) == sha(d) for n, d in files.items() if n in entries),
                          "archive contents are byte-identical")
                    check(all(entries[n].flag_bits & 0x800 for n in UTF8_NAMES if n in entries),
                          "non-ASCII names carry the UTF-8 flag")

            # A second server on the same port is refused, and the first one goes on.
            second = Server(args, reception, send, port)
            try:
                code = second.proc.wait(timeout=120)
                err = second.stderr()
            except subprocess.TimeoutExpired:
                code, err = None, ""
                second.stop()
            check(code not in (None, 0) and err.strip() != "", f"second server on port {port}: exit {code}, {err.strip()}")
            r = curl("-o", "/dev/null", "-w", "%{http_code}", f"{base}/ping?token={TOKEN}")
            check(r.stdout == b"200", "the first server still answers")
        finally:
            code = server.stop()
        check(code == 0, f"the server ends cleanly when its input closes (exit {code})")
    return finish()


def finish():
    print(f"{results['passed']} passed, {results['failed']} failed")
    return 0 if results["failed"] == 0 and results["passed"] > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
