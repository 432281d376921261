#!/usr/bin/env python3
"""The Windows program as a user gets it, started under Wine on a virtual screen (Xvfb) and
used from Linux: the portable ZIP unpacked and started, then the installer run silently and the
installed program started the same way. Each time the window must appear with its title, its
log must hold the two start lines (read through the clipboard, as a user would copy them), the
QR code read from a screenshot (zbarimg) must give the share address, and from Linux a curl
upload must land in the reception folder byte for byte and the ZIP of the send folder must pass
python's own checker.

    window_check.py --portable DIR --installer SETUP.EXE --work DIR [--screenshot PNG]

The program listens on port 5000 as it always does: the check waits for the port to be free.
Wine's prefix and HOME live under --work, so nothing of the user's own Wine is touched.
"""

import argparse
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
import zipfile
from pathlib import Path

TITLE = "Plovarin - Réception Mobile"
START_LINES = ["Application démarrée. Serveur en attente de connexions...", "Serveur démarré sur http://"]
PORT = 5000
CONFIG_FILE = "plovarin_config.json"

results = {"passed": 0, "failed": 0}


def check(ok, what):
    results["passed" if ok else "failed"] += 1
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    return ok


def windows_path(path):
    # Wine's Z: drive is the Linux root.
    return "Z:" + str(path).replace("/", "\\")


class Screen:
    """An Xvfb of its own on a free display, gone with the check."""

    def __init__(self, width=1000, height=1400):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            self.display = ":" + f.readline().strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class Wine:
    def __init__(self, work, display):
        self.env = dict(os.environ)
        home = work / "home"
        home.mkdir(parents=True, exist_ok=True)
        self.prefix = work / "wine"
        self.env.update({
            "WINEPREFIX": str(self.prefix), "WINEARCH": "win64", "HOME": str(home), "DISPLAY": display,
            "WINEDEBUG": "-all",
            # No Mono or Gecko to install, and no menu entries written into the Linux desktop.
            "WINEDLLOVERRIDES": "mscoree,mshtml,winemenubuilder.exe=d",
        })
        self.env.pop("XAUTHORITY", None)
        subprocess.run(["wineboot", "-i"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=600, check=True)
        self.wait_idle()

    def run(self, args, **kw):
        return subprocess.run(["wine", *args], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              **kw)

    def start(self, exe, log):
        return subprocess.Popen(["wine", str(exe)], cwd=exe.parent, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=log, stderr=log)

    def wait_idle(self):
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=600)

    def kill_all(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=120)


def x(env, *args, timeout=30):
    return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=timeout)


def port_in_use():
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", PORT)) == 0


def wait_for_free_port(timeout=600):
    end = time.monotonic() + timeout
    said = False
    while port_in_use():
        if time.monotonic() > end:
            return False
        if not said:
            print(f"Port {PORT} occupé : attente qu'il se libère...", flush=True)
            said = True
        time.sleep(2)
    return True


def get(url):
    try:
        with urllib.request.urlopen(urllib.request.Request(url), timeout=60) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except OSError as e:
        return None, str(e).encode()


def curl(*args):
    return subprocess.run(["curl", "-sS", "--noproxy", "*", "--max-time", "120", *args], capture_output=True)


def find_window(env, timeout=180):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        r = x(env, "xdotool", "search", "--onlyvisible", "--name", TITLE)
        ids = r.stdout.split()
        if ids:
            return ids[0]
        time.sleep(1)
    return None


def screenshot(env, wid, path):
    x(env, "import", "-window", wid, f"png:{path}", timeout=60)
    return path.exists() and path.stat().st_size > 0


def read_qr(path):
    r = subprocess.run(["zbarimg", "--raw", "-q", str(path)], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else ""


def copy_log(env, wid):
    """The log box's text, as a user would copy it: scroll the window to its end, click in the
    box (the last thing in the window), select from its end to its start, copy; the clipboard is Wine's, shared with X."""
    geometry = x(env, "xdotool", "getwindowgeometry", "--shell", wid).stdout
    size = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
    width, height = int(size["WIDTH"]), int(size["HEIGHT"])
    x(env, "xdotool", "mousemove", "--window", wid, str(width // 2), str(height // 2))
    for _ in range(15):
        x(env, "xdotool", "click", "5")
    time.sleep(1)
    x(env, "xdotool", "mousemove", "--window", wid, str(width // 2), str(height - 90), "click", "1")
    time.sleep(1)
    x(env, "xdotool", "key", "ctrl+End")
    x(env, "xdotool", "key", "ctrl+shift+Home")
    x(env, "xdotool", "key", "ctrl+c")
    time.sleep(1)
    return x(env, "xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING").stdout


def use_program(wine, env, exe, work, tag, screenshot_out=None):
    """Starts `exe` with its folders in `work`, checks the window, the log, the QR code, an upload
    and the ZIP, then stops it."""
    reception, send = work / f"{tag}-reception", work / f"{tag}-send"
    for folder in (reception, send):
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
    rng = random.Random(tag)
    sent = {"été 2024 🏖️.jpg": rng.randbytes(300_000), "IMG_0001.JPG": rng.randbytes(1_000_000) + b"\r\n\x1a"}
    for name, data in sent.items():
        (send / name).write_bytes(data)
    # The settings file sits beside the executable; the folders it names are the check's own.
    (exe.parent / CONFIG_FILE).write_text(json.dumps({
        "reception_folder": windows_path(reception), "sending_dir": windows_path(send)}), encoding="utf-8")

    if not check(wait_for_free_port(), f"[{tag}] port {PORT} is free for the program"):
        return
    log = open(work / f"{tag}-wine.log", "wb")
    proc = wine.start(exe, log)
    try:
        wid = find_window(env)
        if not check(wid is not None, f"[{tag}] the window appears"):
            log.flush()
            print((work / f"{tag}-wine.log").read_text(errors="replace")[-3000:])
            return
        name = x(env, "xdotool", "getwindowname", wid).stdout.rstrip("\n")
        check(name == TITLE, f"[{tag}] window title « {name} »")
        # The whole window on the screen, as tall as the Linux picture.
        x(env, "xdotool", "windowsize", wid, "950", "1250")
        time.sleep(3)

        shot = work / f"{tag}-window.png"
        url = ""
        end = time.monotonic() + 90
        while time.monotonic() < end and not url:
            if screenshot(env, wid, shot):
                url = read_qr(shot)
            if not url:
                time.sleep(2)
        m = re.fullmatch(r"http://([0-9.]+):5000/\?token=([A-Za-z0-9_-]{16,})", url)
        if not check(m is not None, f"[{tag}] QR code from the screenshot: {url!r}"):
            return
        token = m.group(2)
        base = f"http://127.0.0.1:{PORT}"
        status, body = get(f"{base}/?token={token}")
        check(status == 200 and b"<html" in body.lower(), f"[{tag}] the QR code's token opens the page ({status})")

        if screenshot_out:
            # With a phone seen (one heartbeat) the light is green, as on the Linux picture; the
            # picture is taken before the log is selected for copying.
            get(f"{base}/ping?token={token}")
            time.sleep(2)
            if check(screenshot(env, wid, shot), f"[{tag}] screenshot taken"):
                shutil.copyfile(shot, screenshot_out)

        text = copy_log(env, wid)
        check(all(line in text for line in START_LINES), f"[{tag}] log holds the two start lines: {text!r}")
        host_line = f"Serveur démarré sur http://{m.group(1)}:{PORT}"
        check(host_line in text, f"[{tag}] the log's address is the QR code's ({host_line})")

        # A phone's upload: the bytes land unchanged in the reception folder.
        upload = work / f"{tag}-upload.bin"
        upload.write_bytes(rng.randbytes(2 * 1024 * 1024 + 3) + b"\r\n\x1a\n")
        r = curl("-F", f"token={token}", "-F", f"files[]=@{upload};filename=vidéo 📷.MP4", f"{base}/upload")
        answer = json.loads(r.stdout or b"{}")
        check(answer.get("success") is True, f"[{tag}] upload answered {answer}")
        landed = [p for p in reception.iterdir() if not p.name.startswith(".")]
        check(len(landed) == 1 and landed[0].read_bytes() == upload.read_bytes(),
              f"[{tag}] the upload landed byte for byte: {[p.name for p in landed]}")

        # The send folder as one ZIP.
        archive = work / f"{tag}-all.zip"
        r = curl("-o", str(archive), "-w", "%{http_code}", f"{base}/download-all?token={token}")
        t = subprocess.run([sys.executable, "-m", "zipfile", "-t", str(archive)], capture_output=True, text=True)
        check(r.stdout == b"200" and t.returncode == 0, f"[{tag}] ZIP of the send folder passes zipfile -t "
                                                        f"({r.stdout.decode()}, {t.stdout.strip()} {t.stderr.strip()})")
        if t.returncode == 0:
            with zipfile.ZipFile(archive) as z:
                check({i.filename: z.read(i) for i in z.infolist()} == sent, f"[{tag}] the ZIP holds the send folder")

        check_previews(base, token, send, work, tag)

        # A length the HTTP library refuses by itself gets one answer: the DLL shipped is the
        # one with our fix.
        reply = b""
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
            s.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616\r\n\r\n")
            try:
                while chunk := s.recv(65536):
                    reply += chunk
            except OSError:
                pass
        check(reply.startswith(b"HTTP/1.1 413") and reply.count(b"HTTP/1.") == 1,
              f"[{tag}] a Content-Length of 2^64 gets one answer: {reply[:200]!r}")

    finally:
        proc.kill()
        wine.kill_all()
        log.close()


def check_previews(base, token, send, work, tag):
    """The phone's cards show small JPEG previews of the send folder's pictures: WebP and GIF ones
    too, which need Qt's plugins for them shipped beside the program."""
    for ext in ("webp", "gif"):
        picture = send / f"aperçu.{ext}"
        made = subprocess.run(["convert", "-size", "96x64", "gradient:blue-orange", str(picture)],
                              capture_output=True)
        if not check(made.returncode == 0 and picture.is_file(), f"[{tag}] {ext} picture made for the preview"):
            continue
        out = work / f"{tag}-preview-{ext}.jpg"
        r = curl("-o", str(out), "-w", "%{http_code} %{content_type}",
                 f"{base}/download-pc-file/{urllib.parse.quote(picture.name)}?token={token}&preview=1")
        answer = r.stdout.decode(errors="replace")
        check(answer.startswith("200 image/jpeg") and out.read_bytes()[:2] == b"\xff\xd8",
              f"[{tag}] {ext.upper()} preview answers {answer!r}")
        picture.unlink()


def start_restricted(wine, exe, log):
    """Starts `exe` as a user who can't write everywhere: run as root (a container, a CI
    runner), the program and the wineserver it starts lose the right to write into folders
    that are not theirs to write, so a read-only folder is one for them too."""
    prefix = []
    if os.geteuid() == 0:
        prefix = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search,-fowner", "--inh-caps", "-all"]
    return subprocess.Popen([*prefix, "wine", str(exe)], cwd=exe.parent, env=wine.env, stdin=subprocess.DEVNULL,
                            stdout=log, stderr=log)


def read_only_portable(wine, env, unpacked, work):
    """A portable copy in a folder that can't be written keeps the folders of the settings file
    beside it, saves its settings in %APPDATA%\\Plovarin and says so in its log."""
    tag = "read-only"
    folder = work / "lecture seule" / unpacked.name
    shutil.copytree(unpacked, folder)
    reception, send = work / "Pictures" / "Réception téléphone", work / f"{tag}-send"
    for f in (reception, send):
        f.mkdir(parents=True, exist_ok=True)
    (folder / CONFIG_FILE).write_text(json.dumps({
        "reception_folder": windows_path(reception), "sending_dir": windows_path(send)}), encoding="utf-8")
    before = sorted(p.name for p in folder.iterdir())
    for p in [folder, *folder.rglob("*")]:
        if p.is_dir():
            p.chmod(0o555)
    appdata = [p for p in (wine.prefix / "drive_c" / "users").glob("*/AppData/Roaming/Plovarin") if p.is_dir()]
    for p in appdata:
        shutil.rmtree(p)
    if not check(wait_for_free_port(), f"[{tag}] port {PORT} is free for the program"):
        return
    wine.kill_all()  # the wineserver the program starts must be as restricted as the program
    log = open(work / f"{tag}-wine.log", "wb")
    proc = start_restricted(wine, folder / "plovarin.exe", log)
    try:
        wid = find_window(env)
        if not check(wid is not None, f"[{tag}] the window appears"):
            return
        x(env, "xdotool", "windowsize", wid, "950", "1250")
        time.sleep(3)
        shot = work / f"{tag}-window.png"
        url = ""
        end = time.monotonic() + 90
        while time.monotonic() < end and not url:
            if screenshot(env, wid, shot):
                url = read_qr(shot)
            if not url:
                time.sleep(2)
        m = re.fullmatch(r"http://([0-9.]+):5000/\?token=([A-Za-z0-9_-]{16,})", url)
        if not check(m is not None, f"[{tag}] QR code from the screenshot: {url!r}"):
            return
        check(sorted(p.name for p in folder.iterdir()) == before, f"[{tag}] nothing written into the read-only folder")
        upload = work / f"{tag}-upload.bin"
        upload.write_bytes(random.Random(tag).randbytes(100_000))
        r = curl("-F", f"token={m.group(2)}", "-F", f"files[]=@{upload};filename=photo.jpg", f"http://127.0.0.1:{PORT}/upload")
        landed = [p for p in reception.iterdir() if not p.name.startswith(".")]
        check(len(landed) == 1 and landed[0].read_bytes() == upload.read_bytes(),
              f"[{tag}] the upload landed in the settings file's folder: {[p.name for p in landed]} {r.stdout[:200]!r}")
        saved = [p / CONFIG_FILE for p in (wine.prefix / "drive_c" / "users").glob("*/AppData/Roaming/Plovarin")]
        saved = [p for p in saved if p.is_file()]
        check(len(saved) == 1 and windows_path(reception).replace("\\", "\\\\") in saved[0].read_text("utf-8"),
              f"[{tag}] settings saved in %APPDATA%\\Plovarin: {[str(p) for p in saved]}")
        text = copy_log(env, wid)
        check("Le dossier de Plovarin n'accepte pas de fichier : réglages lus dans" in text,
              f"[{tag}] the log says where the settings are read and saved: {text!r}")
    finally:
        proc.kill()
        wine.kill_all()
        log.close()
        for p in [folder, *folder.rglob("*")]:
            if p.is_dir():
                p.chmod(0o755)


def small_screen(work, unpacked, width=1280, height=720):
    """On a laptop's screen (1920 × 1080 at 150 %, or 1366 × 768) the window opens to fit, and
    its QR code is whole on the screen: read from a picture of the whole screen."""
    tag = f"screen-{width}x{height}"
    screen = Screen(width, height)
    try:
        wine = Wine(work / tag, screen.display)
        env = dict(wine.env)
        if not check(wait_for_free_port(), f"[{tag}] port {PORT} is free for the program"):
            return
        log = open(work / f"{tag}-wine.log", "wb")
        proc = wine.start(unpacked / "plovarin.exe", log)
        try:
            wid = find_window(env)
            if not check(wid is not None, f"[{tag}] the window appears"):
                return
            time.sleep(3)
            geometry = x(env, "xdotool", "getwindowgeometry", "--shell", wid).stdout
            g = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
            inside = (int(g["X"]) >= 0 and int(g["Y"]) >= 0 and int(g["X"]) + int(g["WIDTH"]) <= width
                      and int(g["Y"]) + int(g["HEIGHT"]) <= height)
            check(inside, f"[{tag}] the window lies inside the screen: {g}")
            shot = work / f"{tag}.png"
            url = ""
            end = time.monotonic() + 90
            while time.monotonic() < end and not url:
                x(env, "import", "-window", "root", f"png:{shot}", timeout=60)
                url = read_qr(shot)
                if not url:
                    time.sleep(2)
            check(re.fullmatch(r"http://[0-9.]+:5000/\?token=[A-Za-z0-9_-]{16,}", url) is not None,
                  f"[{tag}] the whole QR code is on the screen: {url!r}")
        finally:
            proc.kill()
            wine.kill_all()
            log.close()
    finally:
        screen.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--portable", required=True, help="the portable folder; its ZIP is beside it")
    parser.add_argument("--installer", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--screenshot")
    args = parser.parse_args()

    work = Path(args.work).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    portable = Path(args.portable).resolve()
    archive = portable.parent / (portable.name + ".zip")

    screen = Screen()
    try:
        wine = Wine(work, screen.display)
        env = dict(wine.env)

        # The portable ZIP, unpacked as a user would.
        with zipfile.ZipFile(archive) as z:
            z.extractall(work / "unpacked")
        exe = work / "unpacked" / portable.name / "plovarin.exe"
        if check(exe.is_file(), f"the ZIP holds {portable.name}/plovarin.exe"):
            use_program(wine, env, exe, work, "portable",
                        Path(args.screenshot).resolve() if args.screenshot else None)
            read_only_portable(wine, env, exe.parent, work)
            small_screen(work, exe.parent)

        # The installer, silent, then the installed program.
        r = wine.run([str(Path(args.installer).resolve()), "/S"], timeout=600)
        wine.wait_idle()
        installed = wine.prefix / "drive_c" / "Program Files" / "Plovarin"
        check(r.returncode == 0 and (installed / "plovarin.exe").is_file(),
              f"silent install into Program Files (exit {r.returncode})")
        check((installed / "uninstall.exe").is_file() and (installed / "platforms" / "qwindows.dll").is_file()
              and (installed / "templates" / "index.html").is_file()
              and (installed / "translations" / "qtbase_fr.qm").is_file(),
              "installed: uninstaller, Qt platform, page, Qt's French texts")
        links = list((wine.prefix / "drive_c").rglob("Plovarin.lnk"))
        check(len(links) == 1, f"Start menu entry {[str(p.relative_to(wine.prefix)) for p in links]}")
        registry = (wine.prefix / "system.reg").read_text(encoding="utf-8", errors="replace")
        check("CurrentVersion\\\\Uninstall\\\\Plovarin]" in registry, "uninstall entry in the registry")
        if (installed / "plovarin.exe").is_file():
            use_program(wine, env, installed / "plovarin.exe", work, "installed")
    finally:
        screen.close()

    print(f"{results['passed']} passed, {results['failed']} failed")
    return 0 if results["failed"] == 0 and results["passed"] > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
