#!/usr/bin/env python3
"""The installer built from packaging/windows/plovarin.nsi on a small payload whose plovarin.exe
is a stand-in (tests/windows/standin/) holding the program's single-instance lock, run under
Wine without a screen: quick enough for every scripts/test-windows, where the whole program
is checked by scripts/package-windows alone.

- Installed silently into a folder that holds the user's files (/D=...\\Élève Test\\Desktop): it
  goes into a "Plovarin" folder of its own.
- Run again while the stand-in runs, in this session (its instance lock seen) or as if in
  another one (only its files in use): the silent installer and uninstaller end with an error,
  replacing and removing nothing; once it is closed the installer replaces every file.
- Uninstalled after photos, notes and the settings file were put in the program's folder: the
  installed files are gone, everything else is still there; so is the user's start at sign-in
  (the Run value "Plovarin"), another program's staying.

    installer_check.py --source DIR --standin installer_standin.exe [--emulator wine]
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

results = {"passed": 0, "failed": 0}


def check(ok, what):
    results["passed" if ok else "failed"] += 1
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    return ok


def windows_path(path):
    # Wine's Z: drive is the Linux root.
    return "Z:" + str(path).replace("/", "\\")


def file_states(folder, names):
    """What changes when a file is written over: its size and change time (None: missing)."""
    states = {}
    for name in names:
        try:
            st = (folder / name).stat()
            states[name] = (st.st_size, st.st_ctime_ns)
        except OSError:
            states[name] = None
    return states


def wait_until(condition, timeout=120):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--emulator", default="wine")
    args = parser.parse_args()
    src = Path(args.source).resolve()
    makensis = shutil.which("makensis")
    if not check(makensis is not None, "makensis is there"):
        return 1

    def run(cmd, timeout=300):
        return subprocess.run([args.emulator, *cmd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              stdin=subprocess.DEVNULL, timeout=timeout)

    with tempfile.TemporaryDirectory(prefix="plovarin-installer-") as tmp:
        tmp = Path(tmp)
        payload = tmp / "payload"
        for folder in ("templates", "platforms", "licences"):
            (payload / folder).mkdir(parents=True)
        shutil.copyfile(args.standin, payload / "plovarin.exe")
        (payload / "templates" / "index.html").write_text("<!doctype html>", encoding="utf-8")
        (payload / "platforms" / "qwindows.dll").write_bytes(b"MZ stand-in")
        (payload / "licences" / "LISEZMOI.txt").write_bytes("\ufeffAvis de test\r\n".encode("utf-8"))
        names = sorted(p.relative_to(payload).as_posix() for p in payload.rglob("*") if p.is_file())
        setup = tmp / "Plovarin-0.0.1-setup.exe"
        r = subprocess.run([makensis, "-V1", "-DPLOVARIN_VERSION=0.0.1", f"-DPLOVARIN_PAYLOAD={payload}",
                            f"-DPLOVARIN_OUTFILE={setup}", str(src / "packaging" / "windows" / "plovarin.nsi")],
                           capture_output=True, text=True)
        if not check(r.returncode == 0, f"makensis builds the installer {r.stdout[-300:]} {r.stderr[-300:]}"):
            return 1

        chosen = tmp / "Élève Test" / "Desktop"
        rng = random.Random(21)
        user_files = {"Mon CV.docx": rng.randbytes(20_000), "Vacances 2024/plage.jpg": rng.randbytes(90_000)}
        for name, data in user_files.items():
            (chosen / name).parent.mkdir(parents=True, exist_ok=True)
            (chosen / name).write_bytes(data)
        # /D= takes the rest of the command line as it stands, spaces included, never quoted:
        # its words go to Wine apart, so that Wine joins them with plain spaces.
        install = [str(setup), "/S", *("/D=" + windows_path(chosen)).split(" ")]
        r = run(install)
        own = chosen / "Plovarin"
        if not check(r.returncode == 0 and (own / "plovarin.exe").is_file() and not (chosen / "plovarin.exe").exists(),
                     f"installed into a folder of its own inside the chosen one (exit {r.returncode})"):
            return 1
        check(sorted(p.name for p in chosen.iterdir()) == sorted(["Mon CV.docx", "Vacances 2024", "Plovarin"]),
              "nothing else was added to the chosen folder")

        # The program runs, in this session (its instance lock seen) or in another one (only its
        # files in use): nothing may be replaced or removed.
        before = file_states(own, names)
        for extra_args, where in (([], "in this session"), (["--no-lock"], "in another session")):
            proc = subprocess.Popen([args.emulator, str(own / "plovarin.exe"), *extra_args],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            try:
                if not check(wait_until(lambda: (own / "standin-ready").is_file()), f"the stand-in runs {where}"):
                    return 1
                r = run(install)
                changed = [n for n, s in file_states(own, names).items() if s != before[n]]
                check(r.returncode == 2 and not changed,
                      f"silent install while it runs {where}: exit {r.returncode}, replaced {changed}")
                # Run in place (_?=, unquoted as /D=) so that its exit code is the one that counts.
                r = run([str(own / "uninstall.exe"), "/S", *("_?=" + windows_path(own)).split(" ")])
                changed = [n for n, s in file_states(own, names).items() if s != before[n]]
                check(r.returncode == 2 and not changed and (own / "uninstall.exe").is_file(),
                      f"silent uninstall while it runs {where}: exit {r.returncode}, removed or changed {changed}")
            finally:
                (own / "standin-stop").write_text("stop", encoding="utf-8")
                try:
                    proc.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            for name in ("standin-ready", "standin-stop"):
                (own / name).unlink(missing_ok=True)

        r = run(install)
        kept = [n for n, s in file_states(own, names).items() if s == before[n] or s is None]
        check(r.returncode == 0 and not kept, f"closed, the install replaces every file: exit {r.returncode}, "
                                              f"not replaced {kept}")

        # What the program and the user put in the program's folder.
        photo = own / "Photos_Mobile" / "IMG_20240712.jpg"
        photo.parent.mkdir()
        photo.write_bytes(b"\xff\xd8" + rng.randbytes(50_000))
        extra = {photo: photo.read_bytes(), own / "plovarin_config.json": b"{}\r\n",
                 own / "Mes notes.txt": "à garder\r\n".encode("utf-8")}
        for path, data in extra.items():
            path.write_bytes(data)
        # The start at sign-in that the window's check box made, beside another program's.
        run_key = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
        for value in ("Plovarin", "Autre programme"):
            run(["reg", "add", run_key, "/v", value, "/d", f'"{windows_path(own / "plovarin.exe")}" --au-demarrage',
                 "/f"])
        check(run(["reg", "query", run_key, "/v", "Plovarin"]).returncode == 0, "the Run value is there to remove")
        r = run([str(own / "uninstall.exe"), "/S"])
        # The uninstaller runs from a copy of itself, which removes uninstall.exe last.
        gone = wait_until(lambda: not (own / "uninstall.exe").exists())
        left = [n for n in names if (own / n).exists()]
        check(r.returncode == 0 and gone and not left, f"uninstalled: installed files left {left}")
        check(run(["reg", "query", run_key, "/v", "Plovarin"]).returncode != 0,
              "the uninstall removes the user's start at sign-in")
        check(run(["reg", "query", run_key, "/v", "Autre programme"]).returncode == 0,
              "another program's start at sign-in stays")
        check({n: (chosen / n).read_bytes() if (chosen / n).is_file() else None for n in user_files} == user_files,
              "the user's files in the chosen folder are untouched")
        check({p: p.read_bytes() if p.is_file() else None for p in extra} == extra,
              "the photo, the settings file and the user's notes in the program's folder are untouched")
        remaining = sorted(p.name for p in own.iterdir()) if own.is_dir() else []
        check(remaining == sorted(["Photos_Mobile", "plovarin_config.json", "Mes notes.txt"]),
              f"the program's folder holds only those: {remaining}")

    print(f"{results['passed']} passed, {results['failed']} failed")
    return 0 if results["failed"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
