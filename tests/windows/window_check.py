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

The used copies are closed as a user closes them (Alt+F4 in the window, after previews, an
upload and downloads), and must then end within a few seconds: a process left behind holds
Plovarin's DLLs, and the uninstaller says it is still in use.

Every wait has a limit. A step past its limit is a failed check, told in one line with what was
waited for; when the one that stopped answering is Wine itself (wineboot, wineserver, the X
tools driving its windows), the whole check is made again from the start with a fresh prefix,
once, before it gives up. Whatever happens, it ends on a summary of its parts: passed, failed,
or not run.
"""

import argparse
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import time
import traceback
import urllib.parse
import urllib.request
import zipfile
from pathlib import Path

# What a file written over looks like, as the installer's own test tells it.
from installer_check import check as count_check
from installer_check import file_states, results, windows_path

TITLE = "Plovarin - Réception Mobile"
START_LINES = ["Application démarrée. Serveur en attente de connexions...", "Serveur démarré sur http://"]
PORT = 5000
CONFIG_FILE = "plovarin_config.json"
# How long the program may outlive its window once the user closed it.
CLOSE_GRACE = 5
# Limits of the waits on Wine: a new prefix made, Wine going idle once its programs ended (a few
# seconds when all is well), its server stopping.
PREFIX_TIMEOUT = 600
IDLE_TIMEOUT = 300
KILL_TIMEOUT = 60
X_TIMEOUT = 30

# The failed checks of the part of the check being run, for its summary.
part_failures = []


def check(ok, what):
    if not ok:
        part_failures.append(what)
    return count_check(ok, what)


class WineHang(Exception):
    """Wine itself, or the X server it draws on, stopped answering: a wait on it went past its
    limit. Not the program's fault: the whole check is made again from the start, once."""


class Late(Exception):
    """A step of the check went past its limit (the program or the installer not answering): a
    failed check."""


class NotRun(Exception):
    """A part that can't run because an earlier one failed to give what it needs."""


class Stopped(BaseException):
    """The check was told to stop (SIGTERM from the script's overall limit, or Ctrl-C)."""


def bounded(args, what, timeout, hang=False, **kw):
    """subprocess.run with a limit; past it, the process is killed and WineHang (`hang`) or
    Late is raised, naming `what` was waited for."""
    try:
        return subprocess.run(args, timeout=timeout, **kw)
    except subprocess.TimeoutExpired:
        raise (WineHang if hang else Late)(f"{what}: no answer within {timeout} s") from None


def prefix_processes(prefix):
    """The processes running on the Wine prefix `prefix` (or any prefix below it), as (pid, command
    line): the programs, their wineserver and Wine's own services."""
    found = []
    marks = (f"WINEPREFIX={prefix}".encode(),)
    for d in Path("/proc").iterdir():
        if not d.name.isdigit() or int(d.name) == os.getpid():
            continue
        try:
            environ = (d / "environ").read_bytes().split(b"\0")
            cmdline = (d / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if any(v == m or v.startswith(m + b"/") for v in environ for m in marks):
            found.append((int(d.name), " ".join(a.decode(errors="replace") for a in cmdline if a)))
    return found


def kill_prefix(prefix):
    """Ends every process of the prefix at once (Wine no longer answering its own server)."""
    for pid, _ in prefix_processes(prefix):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


class Screen:
    """An Xvfb of its own on a free display, gone with the check."""

    def __init__(self, width=1000, height=1400):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            if not select.select([f], [], [], X_TIMEOUT)[0]:
                self.close()
                raise WineHang(f"Xvfb giving its display number: no answer within {X_TIMEOUT} s")
            self.display = ":" + f.readline().strip()
        if self.display == ":":
            self.close()
            raise Late(f"Xvfb ended at start (exit {self.proc.returncode})")

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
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
        r = bounded(["wineboot", "-i"], "wineboot -i making a new Wine prefix", PREFIX_TIMEOUT, hang=True,
                    env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode != 0:
            raise Late(f"wineboot -i failed to make the Wine prefix (exit {r.returncode})")
        self.wait_idle("the new prefix made")

    def run(self, args, what, timeout=600):
        """Runs a Windows program (an installer) to its end; past `timeout`, a failed check
        naming it and what of Wine was left running."""
        try:
            return subprocess.run(["wine", *args], env=self.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Late(f"{what}: not ended within {timeout} s (running: {self.running()})") from None

    def start(self, exe, log):
        return subprocess.Popen(["wine", str(exe)], cwd=exe.parent, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=log, stderr=log)

    def running(self):
        return ", ".join(cmd for _, cmd in prefix_processes(self.prefix)) or "nothing"

    def wait_idle(self, after):
        """Waits for every program of the prefix, and Wine's services, to end."""
        try:
            subprocess.run(["wineserver", "-w"], env=self.env, timeout=IDLE_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise WineHang(f"wineserver -w (Wine going idle after {after}): not idle within {IDLE_TIMEOUT} s "
                           f"(running: {self.running()})") from None

    def kill_all(self):
        try:
            subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL, timeout=KILL_TIMEOUT)
            subprocess.run(["wineserver", "-w"], env=self.env, timeout=KILL_TIMEOUT)
        except subprocess.TimeoutExpired as e:
            left = self.running()
            kill_prefix(self.prefix)
            raise WineHang(f"{' '.join(e.cmd)} (Wine stopping its programs): no answer within {KILL_TIMEOUT} s "
                           f"(running: {left})") from None


def x(env, *args, timeout=X_TIMEOUT):
    """An X tool (xdotool, xclip, import) run against the virtual screen."""
    return bounded(list(args), " ".join(args), timeout, hang=True, env=env, capture_output=True, text=True)


def port_in_use():
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", PORT)) == 0


PORT_TIMEOUT = 600


def wait_for_free_port(timeout=PORT_TIMEOUT):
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


def port_free(tag):
    return check(wait_for_free_port(), f"[{tag}] port {PORT} is free for the program (waited up to {PORT_TIMEOUT} s)")


def get(url):
    try:
        with urllib.request.urlopen(urllib.request.Request(url), timeout=60) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except OSError as e:
        return None, str(e).encode()


def curl(*args):
    """curl from Linux, as the phone; it gives up by itself after 120 s, and is stopped after 150."""
    return bounded(["curl", "-sS", "--noproxy", "*", "--max-time", "120", *args],
                   "curl " + " ".join(a for a in args if a.startswith("http")), 150, capture_output=True)


def tool(*args, timeout=120):
    """A Linux tool of the check's own (zbarimg, convert, python's zipfile)."""
    return bounded(list(args), " ".join(map(str, args)), timeout, capture_output=True, text=True)


WINDOW_TIMEOUT = 180


def find_window(env, timeout=WINDOW_TIMEOUT):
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
    except WineHang:
        return False
    return path.exists() and path.stat().st_size > 0


def read_qr(path):
    r = tool("zbarimg", "--raw", "-q", str(path), timeout=60)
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
    """Starts `exe` with its folders in `work`, checks the window, the log, the QR code, an upload,
    the ZIP, a file and previews of the send folder, then closes the window as a user does: the
    program must end."""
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

    if not port_free(tag):
        return
    log = open(work / f"{tag}-wine.log", "wb")
    proc = wine.start(exe, log)
    try:
        wid = find_window(env)
        if not check(wid is not None, f"[{tag}] the window appears (waited up to {WINDOW_TIMEOUT} s)"):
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
        t = tool(sys.executable, "-m", "zipfile", "-t", str(archive))
        check(r.stdout == b"200" and t.returncode == 0, f"[{tag}] ZIP of the send folder passes zipfile -t "
                                                        f"({r.stdout.decode()}, {t.stdout.strip()} {t.stderr.strip()})")
        if t.returncode == 0:
            with zipfile.ZipFile(archive) as z:
                check({i.filename: z.read(i) for i in z.infolist()} == sent, f"[{tag}] the ZIP holds the send folder")

        # One file of the send folder, as the phone's card downloads it.
        one = work / f"{tag}-one.bin"
        r = curl("-o", str(one), "-w", "%{http_code}",
                 f"{base}/download-pc-file/{urllib.parse.quote('IMG_0001.JPG')}?token={token}")
        check(r.stdout == b"200" and one.is_file() and one.read_bytes() == sent["IMG_0001.JPG"],
              f"[{tag}] a file of the send folder downloads byte for byte ({r.stdout.decode()})")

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

        close_as_user(env, proc, wid, tag)
    finally:
        proc.kill()
        wine.kill_all()
        log.close()


def check_previews(base, token, send, work, tag):
    """The phone's cards show small JPEG previews of the send folder's pictures: a camera's JPEG
    and a PNG made smaller, WebP and GIF ones too, which need Qt's plugins for them shipped beside
    the program."""
    for ext, size in (("jpg", "1600x1200"), ("png", "1200x900"), ("webp", "96x64"), ("gif", "96x64")):
        picture = send / f"aperçu.{ext}"
        made = tool("convert", "-size", size, "gradient:blue-orange", str(picture), timeout=60)
        if not check(made.returncode == 0 and picture.is_file(), f"[{tag}] {ext} picture made for the preview"):
            continue
        out = work / f"{tag}-preview-{ext}.jpg"
        r = curl("-o", str(out), "-w", "%{http_code} %{content_type}",
                 f"{base}/download-pc-file/{urllib.parse.quote(picture.name)}?token={token}&preview=1")
        answer = r.stdout.decode(errors="replace")
        check(answer.startswith("200 image/jpeg") and out.is_file() and out.read_bytes()[:2] == b"\xff\xd8",
              f"[{tag}] {ext.upper()} preview answers {answer!r}")
        picture.unlink()


def window_shown(env, wid):
    return wid in x(env, "xdotool", "search", "--onlyvisible", "--name", TITLE).stdout.split()


def close_as_user(env, proc, wid, tag):
    """Closes the window as a user does, Alt+F4 in it (what Windows, and Wine, turn into the
    window's close, as its title bar's ✕), and the program must then end: a process left behind,
    with no window, tray icon or port, holds Plovarin's DLLs, so that the uninstaller says it is in
    use. It may take CLOSE_GRACE seconds after its window went."""
    x(env, "xdotool", "windowfocus", wid)
    time.sleep(0.5)
    x(env, "xdotool", "key", "alt+F4")
    end = time.monotonic() + 30
    while (shown := window_shown(env, wid)) and time.monotonic() < end:
        time.sleep(0.2)
    if not check(not shown, f"[{tag}] Alt+F4 closes the window (waited up to 30 s)"):
        return
    try:
        code = proc.wait(timeout=CLOSE_GRACE)
    except subprocess.TimeoutExpired:
        code = None
    if code is None:
        left = f"still running {CLOSE_GRACE} s after, port {PORT} {'held' if port_in_use() else 'free'}"
    else:
        left = f"exit {code}"
    check(code == 0, f"[{tag}] the program ends within {CLOSE_GRACE} s of its window closing ({left})")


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
    if not port_free(tag):
        return
    wine.kill_all()  # the wineserver the program starts must be as restricted as the program
    log = open(work / f"{tag}-wine.log", "wb")
    proc = start_restricted(wine, folder / "plovarin.exe", log)
    try:
        wid = find_window(env)
        if not check(wid is not None, f"[{tag}] the window appears (waited up to {WINDOW_TIMEOUT} s)"):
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
        if not port_free(tag):
            return
        log = open(work / f"{tag}-wine.log", "wb")
        proc = wine.start(unpacked / "plovarin.exe", log)
        try:
            wid = find_window(env)
            if not check(wid is not None, f"[{tag}] the window appears (waited up to {WINDOW_TIMEOUT} s)"):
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
    if not port_free(tag):
        return
    before = file_states(installed, payload)
    log = open(work / f"{tag}-wine.log", "wb")
    proc = wine.start(installed / "plovarin.exe", log)
    try:
        if not check(find_window(env) is not None, f"[{tag}] the installed program runs"):
            return
        r = wine.run([str(installer), "/S"], "the silent installer run while Plovarin runs")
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

    r = wine.run([str(installer), "/S"], "the silent installer run again, Plovarin closed")
    wine.wait_idle("the silent install over the installed copy")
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
    if not port_free(tag):
        return None
    log = open(work / f"{tag}-wine.log", "wb")
    proc = wine.start(exe, log)
    try:
        wid = find_window(env)
        if not check(wid is not None, f"[{tag}] the window appears (waited up to {WINDOW_TIMEOUT} s)"):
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
    r = wine.run([str(installer), "/S", *("/D=" + windows_path(chosen)).split(" ")],
                 "the silent installer into the user's folder")
    wine.wait_idle("the silent install into the user's folder")
    own = chosen / "Plovarin"
    if not check(r.returncode == 0 and (own / "plovarin.exe").is_file() and not (chosen / "plovarin.exe").exists(),
                 f"[{tag}] installed into a folder of its own, {own.name}, inside the chosen one "
                 f"(exit {r.returncode})"):
        return
    # What the user keeps in the program's folder, and the photos received there.
    notes = own / "Mes notes.txt"
    notes.write_bytes("à garder\r\n".encode("utf-8"))
    received = receive_photo(wine, env, own / "plovarin.exe", own / "Photos_Mobile", work, tag)

    r = wine.run([str(own / "uninstall.exe"), "/S"], "the silent uninstaller")
    # The uninstaller runs from a copy of itself, which the first one starts and leaves.
    wine.wait_idle("the silent uninstall")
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


# ---- The whole check: its parts in order, run again once on a Wine hang, and its summary ----

# Name, CheckRun's method, what it checks.
PARTS = [
    ("prefix", "part_prefix", "a Wine prefix of its own on a virtual screen"),
    ("portable", "part_portable", "the portable ZIP unpacked, started, used and closed"),
    ("read-only", "part_read_only", "the portable copy in a read-only folder"),
    ("screen-1280x720", "part_screen", "the window on a 1280 × 720 screen"),
    ("install", "part_install", "the silent installer: files, Start menu, uninstall entry"),
    ("installed", "part_installed", "the installed program started, used and closed"),
    ("update", "part_update", "the installer run again while Plovarin runs, then once it is closed"),
    ("userfolder", "part_userfolder", "installed into the user's folder, a photo received, uninstalled"),
]


class CheckRun:
    """One run of every part of the check, from the start: a fresh work folder, Wine prefix and
    screen. Each part ends with a state: "passed", "failed", "not run", "hang" (Wine stopped
    answering in it: the parts after it are not run) or "stopped" (the check was stopped in it)."""

    def __init__(self, args, work):
        self.args, self.work = args, work
        self.portable = Path(args.portable).resolve()
        self.installer = Path(args.installer).resolve()
        self.screen = self.wine = self.exe = self.installed = None
        self.states = {}
        self.hang = None

    def run(self):
        shutil.rmtree(self.work, ignore_errors=True)
        self.work.mkdir(parents=True)
        try:
            for name, method, _ in PARTS:
                if self.hang is not None:
                    self.states[name] = ("not run", "Wine hung before it")
                    continue
                self.states[name] = ("stopped", "the check was stopped in it")
                self.run_part(name, getattr(self, method))
        finally:
            # Whatever is left running on the check's prefixes (Wine hung, or the check stopped
            # in the middle of a part) goes with it.
            kill_prefix(self.work)
            if self.screen:
                self.screen.close()

    def run_part(self, name, part):
        before = results["failed"], results["passed"]
        part_failures.clear()
        try:
            part()
        except NotRun as e:
            self.states[name] = ("not run", str(e))
            return
        except WineHang as e:
            self.hang = f"[{name}] {e}"
            print(f"HANG [{name}] {e}", flush=True)
            self.states[name] = ("hang", str(e))
            return
        except Late as e:
            check(False, f"[{name}] {e}")
        except Exception as e:  # a fault of the check itself: told, the next parts still run
            trace = self.work / f"{name}-traceback.txt"
            trace.write_text(traceback.format_exc(), encoding="utf-8")
            check(False, f"[{name}] stopped by {type(e).__name__}: {e} (trace in {trace})")
        failed, passed = results["failed"] - before[0], results["passed"] - before[1]
        if failed:
            self.states[name] = ("failed", f"{failed} of {failed + passed} checks failed", list(part_failures))
        elif passed:
            self.states[name] = ("passed", f"{passed} check{'s' if passed > 1 else ''}")
        else:
            self.states[name] = ("not run", "no check made")

    def need(self, what, why):
        if what is None:
            raise NotRun(why)
        return what

    def part_prefix(self):
        self.screen = Screen()
        self.wine = Wine(self.work, self.screen.display)
        check(True, "a Wine prefix made and idle")

    def part_portable(self):
        wine = self.need(self.wine, "needs the Wine prefix")
        # The portable ZIP, unpacked as a user would.
        archive = self.portable.parent / (self.portable.name + ".zip")
        with zipfile.ZipFile(archive) as z:
            z.extractall(self.work / "unpacked")
        folder = self.work / "unpacked" / self.portable.name
        check_licences(folder, "portable")
        if check((folder / "plovarin.exe").is_file(), f"the ZIP holds {self.portable.name}/plovarin.exe"):
            self.exe = folder / "plovarin.exe"
            use_program(wine, wine.env, self.exe, self.work, "portable",
                        Path(self.args.screenshot).resolve() if self.args.screenshot else None)

    def part_read_only(self):
        exe = self.need(self.exe, "needs the unpacked ZIP")
        read_only_portable(self.wine, self.wine.env, exe.parent, self.work)

    def part_screen(self):
        exe = self.need(self.exe, "needs the unpacked ZIP")
        small_screen(self.work, exe.parent)

    def part_install(self):
        wine = self.need(self.wine, "needs the Wine prefix")
        # The installer, silent.
        r = wine.run([str(self.installer), "/S"], "the silent installer")
        wine.wait_idle("the silent install")
        installed = wine.prefix / "drive_c" / "Program Files" / "Plovarin"
        if check(r.returncode == 0 and (installed / "plovarin.exe").is_file(),
                 f"silent install into Program Files (exit {r.returncode})"):
            self.installed = installed
        check((installed / "uninstall.exe").is_file() and (installed / "platforms" / "qwindows.dll").is_file()
              and (installed / "templates" / "index.html").is_file()
              and (installed / "translations" / "qtbase_fr.qm").is_file(),
              "installed: uninstaller, Qt platform, page, Qt's French texts")
        links = list((wine.prefix / "drive_c").rglob("Plovarin.lnk"))
        check(len(links) == 1, f"Start menu entry {[str(p.relative_to(wine.prefix)) for p in links]}")
        registry = (wine.prefix / "system.reg").read_text(encoding="utf-8", errors="replace")
        check("CurrentVersion\\\\Uninstall\\\\Plovarin]" in registry, "uninstall entry in the registry")

    def part_installed(self):
        installed = self.need(self.installed, "needs the silent install")
        use_program(self.wine, self.wine.env, installed / "plovarin.exe", self.work, "installed")
        check_licences(installed, "installed")

    def payload(self):
        return sorted(p.relative_to(self.portable).as_posix() for p in self.portable.rglob("*") if p.is_file())

    def part_update(self):
        # The installer's own promises, on the installed copy.
        installed = self.need(self.installed, "needs the silent install")
        check_update_while_running(self.wine, self.wine.env, self.installer, installed, self.payload(), self.work)

    def part_userfolder(self):
        wine = self.need(self.wine, "needs the Wine prefix")
        check_uninstall_keeps_user_files(wine, wine.env, self.installer, self.payload(), self.work)

    def summary(self, attempt, attempts):
        print(f"---- Summary of the Windows check (run {attempt} of at most {attempts}) ----")
        for name, _, what in PARTS:
            state = self.states.get(name, ("not run", "the check was stopped before it"))
            label = {"passed": "passed", "failed": "FAILED", "hang": "HANG", "not run": "not run",
                     "stopped": "STOPPED"}[state[0]]
            print(f"  {label:8} {name:16} {what}: {state[1]}")
            for failure in state[2] if len(state) > 2 else []:
                print(f"             - {failure}")
        counts = {k: sum(1 for v in self.states.values() if v[0] == k) for k in ("passed", "failed", "hang")}
        not_run = len(PARTS) - sum(counts.values())
        print(f"  parts: {counts['passed']} passed, {counts['failed']} failed, {not_run} not run"
              + (f" (Wine hung in {counts['hang']})" if counts["hang"] else ""), flush=True)
        return counts["passed"] == len(PARTS)


def stop_on_signal(signum, _frame):
    raise Stopped(f"stopped by signal {signal.Signals(signum).name}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--portable", required=True, help="the portable folder; its ZIP is beside it")
    parser.add_argument("--installer", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    work = Path(args.work).resolve()
    # The script's overall limit ends the check with its summary all the same.
    signal.signal(signal.SIGTERM, stop_on_signal)

    attempts = 2
    ok = False
    for attempt in range(1, attempts + 1):
        results["passed"] = results["failed"] = 0
        run = CheckRun(args, work)
        stopped = None
        try:
            run.run()
        except (Stopped, KeyboardInterrupt) as e:
            stopped = str(e) or type(e).__name__
            print(f"STOP {stopped}", flush=True)
        ok = run.summary(attempt, attempts)
        print(f"{results['passed']} passed, {results['failed']} failed", flush=True)
        if stopped is not None or run.hang is None:
            break
        if attempt < attempts:
            print(f"Wine stopped answering ({run.hang}): the whole check again from the start, "
                  f"with a fresh Wine prefix", flush=True)
        else:
            print(f"Wine stopped answering again ({run.hang}): giving up", flush=True)
    return 0 if ok and results["failed"] == 0 and results["passed"] > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
