#!/usr/bin/env python3
"""The Windows program as a user gets it, started under Wine on a virtual screen (Xvfb) and
used from Linux: the portable ZIP unpacked and started, then the installer run silently and the
installed program started the same way. Each time the window must appear with its title, its
log must hold the two start lines (read through the clipboard, as a user would copy them), the
QR code read from a screenshot (zbarimg) must give the share address, and from Linux a curl
upload must land in the reception folder byte for byte and the ZIP of the send folder must pass
python's own checker. Both packages must hold the libraries' licences. Then the installer's own
promises, on the installed copy: run again while Plovarin runs, the silent installer fails and
the graphical one says so, neither replacing a file, and once Plovarin is closed every file is
replaced; installed into a folder the user picked that holds their files, it goes into a
"Plovarin" folder of its own, and after a photo is received there and the program uninstalled,
the user's files, the photo and the settings file are all still there and no installed file is.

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
import time
import urllib.parse
import urllib.request
import zipfile
from pathlib import Path

# What a file written over looks like, as the installer's own test tells it.
from installer_check import check, file_states, results, windows_path

TITLE = "Plovarin - Réception Mobile"
START_LINES = ["Application démarrée. Serveur en attente de connexions...", "Serveur démarré sur http://"]
PORT = 5000
CONFIG_FILE = "plovarin_config.json"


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
    """A picture of window `wid`, or False: a grab that hangs (the window busy starting, on a
    loaded machine) is one failed try, which the callers repeat."""
    try:
        path.unlink(missing_ok=True)
        x(env, "import", "-window", wid, f"png:{path}", timeout=60)
    except subprocess.TimeoutExpired:
        return False
    return path.exists() and path.stat().st_size > 0


def read_qr(path):
    r = subprocess.run(["zbarimg", "--raw", "-q", str(path)], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else ""


SHARE_LINK = re.compile(r"http://([0-9.]+):5000/\?token=([A-Za-z0-9_-]{16,})")


def share_link_on_screen(env, wid, shot, tag, what="QR code from the screenshot"):
    """The share link read from the QR code in a picture of window `wid` (None: of the whole
    screen), tried for up to 90 s while the program starts; a match of SHARE_LINK (groups: the
    address and the token), or None, after one check saying what was read."""
    url = ""
    end = time.monotonic() + 90
    while time.monotonic() < end and not url:
        if screenshot(env, "root" if wid is None else wid, shot):
            url = read_qr(shot)
        if not url:
            time.sleep(2)
    m = SHARE_LINK.fullmatch(url)
    check(m is not None, f"[{tag}] {what}: {url!r}")
    return m


def copy_log(env, wid, wanted=(), timeout=60):
    """The log box's text, as a user would copy it (see copy_log_once), copied again while some
    of the `wanted` lines are missing from it, for up to `timeout` s: a busy machine may take
    longer than the gesture's pauses to scroll, focus or fill the clipboard."""
    end = time.monotonic() + timeout
    text = copy_log_once(env, wid)
    while not all(w in text for w in wanted) and time.monotonic() < end:
        time.sleep(2)
        text = copy_log_once(env, wid)
    return text


def copy_log_once(env, wid):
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
        m = share_link_on_screen(env, wid, shot, tag)
        if m is None:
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

        host_line = f"Serveur démarré sur http://{m.group(1)}:{PORT}"
        text = copy_log(env, wid, [*START_LINES, host_line])
        check(all(line in text for line in START_LINES), f"[{tag}] log holds the two start lines: {text!r}")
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
        m = share_link_on_screen(env, wid, work / f"{tag}-window.png", tag)
        if m is None:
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
        read_where = "Le dossier de Plovarin n'accepte pas de fichier : réglages lus dans"
        text = copy_log(env, wid, [read_where])
        check(read_where in text,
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
            share_link_on_screen(env, None, work / f"{tag}.png", tag, "the whole QR code is on the screen")
        finally:
            proc.kill()
            wine.kill_all()
            log.close()
    finally:
        screen.close()


# ---- The installer: licences shipped, no file replaced under a running copy, an uninstaller
# that removes what it installed and nothing else --------------------------------------------

INSTALLER_CAPTION = "Installation de Plovarin"


def check_licences(folder, tag):
    """The libraries' notice and every licence text it names, in a package's folder."""
    licences = folder / "licences"
    notice = licences / "LISEZMOI.txt"
    if not check(notice.is_file(), f"[{tag}] the libraries' notice licences/LISEZMOI.txt is there"):
        return
    text = notice.read_text(encoding="utf-8-sig")
    named = set(re.findall(r"\b[\w.+-]+\.txt\b", text))
    missing = sorted(n for n in named if not (licences / n).is_file())
    check({"LGPL-3.txt", "GPL-3.txt", "LGPL-2.1.txt", "Qt.txt", "libmicrohttpd.txt"} <= named and not missing,
          f"[{tag}] the notice names Qt's and libmicrohttpd's licences, and every text it names is there "
          f"(missing: {missing})")
    lgpl = (licences / "LGPL-3.txt").read_text(encoding="utf-8", errors="replace") if not missing else ""
    check("GNU LESSER GENERAL PUBLIC LICENSE" in lgpl, f"[{tag}] LGPL-3.txt holds the licence's text")
    check(any((licences / "libmicrohttpd-modifications").glob("*.patch")),
          f"[{tag}] our changes to libmicrohttpd ship with it")


def find_installer_box(env, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        ids = x(env, "xdotool", "search", "--onlyvisible", "--name", f"^{INSTALLER_CAPTION}$").stdout.split()
        if ids:
            return ids[0]
        time.sleep(1)
    return None


def check_update_while_running(wine, env, installer, installed, payload, work):
    """The installer run again while the installed Plovarin runs: the silent one ends with an
    error and the graphical one says Plovarin must be closed, neither replacing a single file;
    once Plovarin is closed the same installer replaces them all."""
    tag = "update"
    if not check(wait_for_free_port(), f"[{tag}] port {PORT} is free for the program"):
        return
    before = file_states(installed, payload)
    log = open(work / f"{tag}-wine.log", "wb")
    proc = wine.start(installed / "plovarin.exe", log)
    try:
        if not check(find_window(env) is not None, f"[{tag}] the installed program runs"):
            return
        r = wine.run([str(installer), "/S"], timeout=600)
        changed = [n for n, state in file_states(installed, payload).items() if state != before[n]]
        check(r.returncode != 0, f"[{tag}] the silent installer fails while Plovarin runs (exit {r.returncode})")
        check(not changed, f"[{tag}] ... and replaces none of its files (replaced: {changed[:5]})")

        gui = subprocess.Popen(["wine", str(installer)], env=wine.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        box = find_installer_box(env)
        if check(box is not None, f"[{tag}] the graphical installer says Plovarin is running"):
            screenshot(env, box, work / f"{tag}-running-message.png")
            x(env, "xdotool", "key", "--window", box, "Escape")
        try:
            rc = gui.wait(timeout=120)
        except subprocess.TimeoutExpired:
            gui.kill()
            rc = None
        changed = [n for n, state in file_states(installed, payload).items() if state != before[n]]
        check(rc not in (0, None) and not changed,
              f"[{tag}] cancelled there, it ends (exit {rc}) having replaced nothing (replaced: {changed[:5]})")
        check(proc.poll() is None, f"[{tag}] Plovarin kept running meanwhile")
    finally:
        proc.kill()
        wine.kill_all()
        log.close()

    r = wine.run([str(installer), "/S"], timeout=600)
    wine.wait_idle()
    kept = [n for n, state in file_states(installed, payload).items() if state == before[n] or state is None]
    check(r.returncode == 0 and not kept,
          f"[{tag}] Plovarin closed, the silent installer replaces every file (exit {r.returncode}, "
          f"not replaced: {kept[:5]})")


def receive_photo(wine, env, exe, reception, work, tag):
    """Starts `exe` receiving into `reception`, uploads one photo from Linux as the phone would,
    stops it; returns the photo's name and bytes, or None."""
    # Both folders exist beforehand: the program takes its defaults in place of missing ones.
    send = work / f"{tag}-send"
    for folder in (reception, send):
        folder.mkdir(parents=True, exist_ok=True)
    (exe.parent / CONFIG_FILE).write_text(json.dumps({
        "reception_folder": windows_path(reception), "sending_dir": windows_path(send)}), encoding="utf-8")
    if not check(wait_for_free_port(), f"[{tag}] port {PORT} is free for the program"):
        return None
    log = open(work / f"{tag}-wine.log", "wb")
    proc = wine.start(exe, log)
    try:
        wid = find_window(env)
        if not check(wid is not None, f"[{tag}] the window appears"):
            return None
        x(env, "xdotool", "windowsize", wid, "950", "1250")
        m = share_link_on_screen(env, wid, work / f"{tag}-window.png", tag)
        if m is None:
            return None
        name, data = "IMG_20240712_plage.jpg", random.Random(tag).randbytes(400_000)
        upload = work / f"{tag}-photo.bin"
        upload.write_bytes(data)
        r = curl("-F", f"token={m.group(2)}", "-F", f"files[]=@{upload};filename={name}",
                 f"http://127.0.0.1:{PORT}/upload")
        # The program names the file it keeps (the phone's name and the time of arrival).
        answer = json.loads(r.stdout or b"{}")
        stored = answer.get("files") or [""]
        landed = reception / stored[0]
        if not check(answer.get("success") is True and len(stored) == 1 and landed.is_file()
                     and landed.read_bytes() == data, f"[{tag}] a photo received ({answer})"):
            return None
        return stored[0], data
    finally:
        proc.kill()
        wine.kill_all()
        log.close()


def check_uninstall_keeps_user_files(wine, env, installer, payload, work):
    """Installed into a folder the user picked that holds their files (the Desktop), a photo
    received, uninstalled: the program went into a folder of its own, and the uninstaller
    removed the files it installed and nothing else (the user's files, the photo, the user's
    notes in the program's folder and the settings file stay)."""
    tag = "userfolder"
    chosen = work / "Élève Test" / "Desktop"
    rng = random.Random(tag)
    user_files = {"Mon CV.docx": rng.randbytes(20_000), "Vacances 2024/plage.jpg": rng.randbytes(90_000)}
    for name, data in user_files.items():
        (chosen / name).parent.mkdir(parents=True, exist_ok=True)
        (chosen / name).write_bytes(data)

    # /D= takes the rest of the command line as it stands, spaces included, never quoted: its
    # words go to Wine apart, so that Wine joins them with plain spaces.
    r = wine.run([str(installer), "/S", *("/D=" + windows_path(chosen)).split(" ")], timeout=600)
    wine.wait_idle()
    own = chosen / "Plovarin"
    if not check(r.returncode == 0 and (own / "plovarin.exe").is_file() and not (chosen / "plovarin.exe").exists(),
                 f"[{tag}] installed into a folder of its own, {own.name}, inside the chosen one "
                 f"(exit {r.returncode})"):
        return
    # What the user keeps in the program's folder, and the photos received there.
    notes = own / "Mes notes.txt"
    notes.write_bytes("à garder\r\n".encode("utf-8"))
    received = receive_photo(wine, env, own / "plovarin.exe", own / "Photos_Mobile", work, tag)

    r = wine.run([str(own / "uninstall.exe"), "/S"], timeout=600)
    # The uninstaller runs from a copy of itself, which the first one starts and leaves.
    wine.wait_idle()
    left = [n for n in payload + ["uninstall.exe"] if (own / n).exists()]
    check(r.returncode == 0 and not left, f"[{tag}] uninstalled: no installed file is left (left: {left[:5]})")
    kept = {n: (chosen / n).read_bytes() if (chosen / n).is_file() else None for n in user_files}
    check(kept == user_files, f"[{tag}] the user's files in the chosen folder are untouched")
    check(notes.is_file() and notes.read_bytes() == "à garder\r\n".encode("utf-8"),
          f"[{tag}] the user's file in the program's folder is untouched")
    if received:
        name, data = received
        photo = own / "Photos_Mobile" / name
        check(photo.is_file() and photo.read_bytes() == data, f"[{tag}] the received photo is still there")
    folders = sorted({str(Path(n).parent) for n in payload} - {"."})
    left_folders = [f for f in folders if (own / f).exists()]
    check((own / CONFIG_FILE).is_file() and not left_folders,
          f"[{tag}] the settings file stays, the installed folders are gone (left: {left_folders})")
    registry = (wine.prefix / "system.reg").read_text(encoding="utf-8", errors="replace")
    check("CurrentVersion\\\\Uninstall\\\\Plovarin]" not in registry, f"[{tag}] the uninstall entry is gone")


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
        check_licences(work / "unpacked" / portable.name, "portable")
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

        # The installer's own promises, on the installed copy.
        installer = Path(args.installer).resolve()
        payload = sorted(p.relative_to(portable).as_posix() for p in portable.rglob("*") if p.is_file())
        if (installed / "plovarin.exe").is_file():
            check_licences(installed, "installed")
            check_update_while_running(wine, env, installer, installed, payload, work)
        check_uninstall_keeps_user_files(wine, env, installer, payload, work)
    finally:
        screen.close()

    print(f"{results['passed']} passed, {results['failed']} failed")
    return 0 if results["failed"] == 0 and results["passed"] > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
