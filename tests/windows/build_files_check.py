#!/usr/bin/env python3
"""The files of the Windows build, checked here as far as Linux can: they parse, agree with each
other and with CMakeLists.txt, the resources compile (MinGW's windres), the installer script
compiles (Debian's makensis) on a stand-in payload with its licences gathered and its lists of
files made, and the install step's DLL gathering puts the libraries beside a real Windows
executable.

    build_files_check.py --source DIR [--exe some.exe --dll-dir DIR]
"""

import argparse
import json
import re
import shutil
import subprocess
import sys
import tempfile
import xml.dom.minidom
from pathlib import Path

results = {"passed": 0, "failed": 0}


def check(ok, what):
    results["passed" if ok else "failed"] += 1
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    return ok


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--exe", help="a Windows executable that loads a DLL of --dll-dir")
    parser.add_argument("--dll-dir")
    args = parser.parse_args()
    src = Path(args.source).resolve()
    win = src / "packaging" / "windows"

    cmakelists = (src / "CMakeLists.txt").read_text(encoding="utf-8")
    version = re.search(r"project\(\s*Plovarin\s+VERSION\s+(\d+)\.(\d+)\.(\d+)", cmakelists)
    check(version is not None, "CMakeLists.txt declares the project's version")
    major, minor, patch = version.groups() if version else ("0", "0", "0")
    version_text = f"{major}.{minor}.{patch}"

    # vcpkg manifest: a pinned baseline, the project's version, every library the program uses.
    manifest = json.loads((src / "vcpkg.json").read_text(encoding="utf-8"))
    check(re.fullmatch(r"[0-9a-f]{40}", manifest.get("builtin-baseline", "")) is not None,
          "vcpkg.json pins a baseline commit")
    check(manifest.get("version") == version_text, f"vcpkg.json's version is {version_text}")
    deps = {d if isinstance(d, str) else d["name"]: ({} if isinstance(d, str) else d)
            for d in manifest.get("dependencies", [])}
    for name in ["qtbase", "libmicrohttpd", "zlib", "curl", "nlohmann-json",
                 "nayuki-qr-code-generator", "gtest"]:
        check(name in deps, f"vcpkg.json depends on {name}")
    check({"widgets", "png"} <= set(deps.get("qtbase", {}).get("features", [])),
          "qtbase with widgets and png")
    check("schannel" in deps.get("curl", {}).get("features", []), "curl with schannel")

    # Presets: the MSVC preset goes through vcpkg, the other presets point at it.
    presets = json.loads((src / "CMakePresets.json").read_text(encoding="utf-8"))
    configure = {p["name"]: p for p in presets.get("configurePresets", [])}
    msvc = configure.get("windows-msvc", {})
    check(msvc.get("toolchainFile", "").endswith("/scripts/buildsystems/vcpkg.cmake"),
          "the MSVC preset uses vcpkg's toolchain")
    check(msvc.get("cacheVariables", {}).get("PLOVARIN_WERROR") == "ON", "the MSVC preset turns warnings into errors")
    check(msvc.get("cacheVariables", {}).get("PLOVARIN_WITH_GUI") == "ON", "the MSVC preset builds the window")
    others = presets.get("buildPresets", []) + presets.get("testPresets", [])
    check(others and all(p.get("configurePreset") in configure for p in others),
          "build and test presets name an existing configure preset")
    msvc_block = re.search(r"if\(MSVC\)(.*?)else\(\)", cmakelists, re.S)
    block = msvc_block.group(1) if msvc_block else ""
    check(all(f in block for f in ["/utf-8", "/W4", "/permissive-", "/WX", "UNICODE", "_UNICODE", "NOMINMAX"]),
          "CMakeLists.txt gives MSVC /utf-8 /W4 /WX /permissive-, UNICODE and NOMINMAX")
    check(re.search(r"add_executable\(plovarin\s+WIN32", cmakelists) is not None, "the program is a windowed executable")

    # Application manifest.
    dom = xml.dom.minidom.parse(str(win / "plovarin.manifest"))
    text = lambda tag: [n.firstChild.nodeValue.strip() for n in dom.getElementsByTagName(tag) if n.firstChild]
    check(text("activeCodePage") == ["UTF-8"], "manifest: UTF-8 code page")
    check(text("longPathAware") == ["true"], "manifest: long paths")
    controls = [n for n in dom.getElementsByTagName("assemblyIdentity")
                if n.getAttribute("name") == "Microsoft.Windows.Common-Controls"]
    check(len(controls) == 1 and controls[0].getAttribute("version") == "6.0.0.0", "manifest: common controls 6")

    with tempfile.TemporaryDirectory(prefix="plovarin-winfiles-") as tmp:
        tmp = Path(tmp)
        # Resources: filled in as CMake's configure_file does, compiled, and read back.
        rc_text = (win / "plovarin.rc.in").read_text(encoding="utf-8")
        values = {"PLOVARIN_WINDOWS_DIR": str(win), "PROJECT_VERSION": version_text,
                  "PROJECT_VERSION_MAJOR": major, "PROJECT_VERSION_MINOR": minor, "PROJECT_VERSION_PATCH": patch}
        rc_text = re.sub(r"@(\w+)@", lambda m: values[m.group(1)], rc_text)
        (tmp / "plovarin.rc").write_text(rc_text, encoding="utf-8")
        windres = shutil.which("x86_64-w64-mingw32-windres")
        if check(windres is not None, "windres is there"):
            r = run([windres, str(tmp / "plovarin.rc"), "-O", "coff", "-o", str(tmp / "plovarin.res.o")])
            check(r.returncode == 0, f"plovarin.rc compiles {r.stderr.strip()}")
            back = run([windres, "-J", "coff", "-i", str(tmp / "plovarin.res.o"), "-O", "rc"])
            check(f"FILEVERSION {major}, {minor}, {patch}, 0" in back.stdout,
                  "the resources carry the project's version")
            check(re.search(r"^1 24 .*RT_MANIFEST", back.stdout, re.M) is not None, "the resources carry the manifest")
            check(back.stdout.count("RT_ICON") == 4 and "RT_GROUP_ICON" in back.stdout,
                  "the resources carry the icon, in four sizes")

        # The libraries' licences, gathered as scripts/package-windows does, with a stand-in
        # libmicrohttpd source.
        payload = tmp / "payload"
        (payload / "templates").mkdir(parents=True)
        (payload / "platforms").mkdir()
        (payload / "plovarin.exe").write_bytes(b"MZ stand-in")
        (payload / "templates" / "index.html").write_text("<!doctype html>", encoding="utf-8")
        (payload / "platforms" / "qwindows.dll").write_bytes(b"MZ stand-in")
        (payload / "prix $HOME.txt").write_text("a name with a dollar", encoding="utf-8")
        mhd = tmp / "libmicrohttpd-0.9.75"
        (mhd / "debian").mkdir(parents=True)
        (mhd / "debian" / "copyright").write_text("Files: *\nLicense: LGPL-2.1+\n", encoding="utf-8")
        notice_values = ["PLOVARIN_VERSION", "QT_VERSION", "MHD_VERSION", "CURL_VERSION", "ZLIB_VERSION",
                         "QRCODEGEN_VERSION", "JSON_VERSION", "GCC_MINGW_VERSION", "MINGW_W64_VERSION"]
        gather = [sys.executable, str(win / "gather_licences.py"), "--out", str(payload / "licences"),
                  "--microhttpd-source", str(mhd), "--microhttpd-patches", str(src / "packaging" / "libmicrohttpd")]
        r = run(gather + [a for name in notice_values for a in ("--set", f"{name}=9.9-{name}")])
        licences = payload / "licences"
        notice = (licences / "LISEZMOI.txt").read_bytes() if (licences / "LISEZMOI.txt").is_file() else b""
        check(r.returncode == 0 and notice.startswith(b"\xef\xbb\xbf") and b"\r\n" in notice
              and b"\n" not in notice.replace(b"\r\n", b""),
              f"gather_licences.py writes the notice (UTF-8 with BOM, CR LF) {r.stderr.strip()}")
        text = notice.decode("utf-8", errors="replace")
        check(all(f"9.9-{name}" in text for name in notice_values), "the notice names every version it is given")
        named = set(re.findall(r"\b[\w.+-]+\.txt\b", text))
        check({"LGPL-3.txt", "GPL-3.txt", "LGPL-2.1.txt", "Qt.txt", "libmicrohttpd.txt"} <= named
              and all((licences / n).is_file() and (licences / n).stat().st_size > 0 for n in named),
              f"every licence text the notice names is there: {sorted(named)}")
        check("GNU LESSER GENERAL PUBLIC LICENSE" in (licences / "LGPL-3.txt").read_text(errors="replace")
              if (licences / "LGPL-3.txt").is_file() else False, "LGPL-3.txt is the licence's text")
        patches = sorted(p.name for p in (src / "packaging" / "libmicrohttpd").glob("*.patch"))
        shipped = sorted(p.name for p in (licences / "libmicrohttpd-modifications").glob("*.patch"))
        check(patches and shipped == patches, f"our libmicrohttpd changes ship with it: {shipped}")
        r = run(gather[:3] + [str(tmp / "no-licences")] + gather[4:5] + [str(tmp / "nowhere")] + gather[6:]
                + [a for name in notice_values for a in ("--set", f"{name}=1")])
        check(r.returncode != 0 and "nowhere" in r.stderr, "gather_licences.py refuses to go on with a text missing")

        # The installer's lists of the payload's files: everything installed is removed again,
        # one file at a time, then each folder once it is empty, deepest first; never a whole tree.
        lists = {name: tmp / f"{name}.nsh" for name in ("INSTALL_LIST", "CHECK_LIST", "UNINSTALL_LIST")}
        r = run(["cmake", f"-DPAYLOAD={payload}", *[f"-D{k}={v}" for k, v in lists.items()], "-P",
                 str(win / "payload_list.cmake")])
        files = sorted(p.relative_to(payload).as_posix() for p in payload.rglob("*") if p.is_file())
        windows_names = [f.replace("/", "\\").replace("$", "$$") for f in files]
        uninstall = lists["UNINSTALL_LIST"].read_text(encoding="utf-8").splitlines() if r.returncode == 0 else []
        deletes = [line for line in uninstall if line.startswith("!insertmacro PLOVARIN_REMOVE ")]
        rmdirs = [line for line in uninstall if line.startswith("RMDir ")]
        check(r.returncode == 0 and sorted(deletes) == sorted(f'!insertmacro PLOVARIN_REMOVE "{n}"' for n in windows_names)
              and len(deletes) + len(rmdirs) == len(uninstall),
              f"payload_list.cmake: the uninstaller deletes each installed file by name {r.stderr.strip()}")
        folders = [line[len('RMDir "$INSTDIR\\'):-1] for line in rmdirs]
        wanted = {"licences", "licences\\libmicrohttpd-modifications", "platforms", "templates"}
        check(sorted(folders) == sorted(wanted)
              and all(folders.index(f) < folders.index(f.rsplit("\\", 1)[0]) for f in folders if "\\" in f),
              f"... then removes its folders when empty, each before the folder holding it: {folders}")
        installs = [line for line in lists["INSTALL_LIST"].read_text(encoding="utf-8").splitlines()
                    if line.startswith("File ")] if r.returncode == 0 else []
        checks = lists["CHECK_LIST"].read_text(encoding="utf-8").splitlines() if r.returncode == 0 else []
        check(len(installs) == len(files) == len(checks)
              and checks == [f'!insertmacro PLOVARIN_CHECK_REPLACEABLE "{n}"' for n in windows_names],
              "payload_list.cmake: every file is installed, and checked for being in use first")

        # The installer script, on that stand-in payload.
        setup = tmp / f"Plovarin-{version_text}-setup.exe"
        nsi = (win / "plovarin.nsi").read_text(encoding="utf-8")
        rules = [line for line in nsi.splitlines() if "firewall add rule" in line]
        check(len(rules) == 1 and "profile=private" in rules[0] and "localport=${PORT}-${LAST_PORT}" in rules[0]
              and 'program="$INSTDIR\\${EXE}"' in rules[0]
              and "!define PORT 5000" in nsi and "!define LAST_PORT 5009" in nsi,
              "the installer opens TCP 5000 to 5009 to the program on private networks only")
        for rule in ("FIREWALL_RULE", "OLD_FIREWALL_RULE"):
            check(nsi.count(f'firewall delete rule name="${{{rule}}}"') >= 2,
                  f"the rule {rule} is removed before the new one and on uninstall")
        check(re.search(r"RMDir\s+/r", nsi, re.I) is None and re.search(r"File\s+/r", nsi, re.I) is None,
              "the installer neither packs nor removes a whole folder tree")
        check("AllowSkipFiles off" in nsi, "a file that can't be written is never skipped")
        # The mutex the installer looks for is the one the program holds.
        app = (src / "app" / "tavrik_app.cpp").read_text(encoding="utf-8")
        instance = re.search(r'instance_name\s*=\s*"([^"]+)"', app)
        mutex = re.search(r'!define INSTANCE_MUTEX "Local\\([^"]+)"', nsi)
        check(instance is not None and mutex is not None and instance.group(1) == mutex.group(1),
              f"the installer looks for the program's own instance mutex "
              f"({mutex.group(1) if mutex else None} / {instance.group(1) if instance else None})")
        makensis = shutil.which("makensis")
        if check(makensis is not None, "makensis is there"):
            r = run([makensis, "-V2", "-WX", f"-DPLOVARIN_VERSION={version_text}", f"-DPLOVARIN_PAYLOAD={payload}",
                     f"-DPLOVARIN_OUTFILE={setup}", str(win / "plovarin.nsi")])
            check(r.returncode == 0 and setup.exists() and setup.read_bytes()[:2] == b"MZ",
                  f"makensis builds the installer {r.stdout.strip()[-400:]} {r.stderr.strip()}")
            shutil.rmtree(licences, ignore_errors=True)
            r = run([makensis, "-V2", "-WX", f"-DPLOVARIN_VERSION={version_text}", f"-DPLOVARIN_PAYLOAD={payload}",
                     f"-DPLOVARIN_OUTFILE={tmp / 'unlicensed-setup.exe'}", str(win / "plovarin.nsi")])
            check(r.returncode != 0 and "LISEZMOI.txt is missing" in r.stdout + r.stderr,
                  "makensis refuses a payload without the libraries' licences")

        # The install step's DLL gathering, on a real Windows executable.
        if args.exe and args.dll_dir:
            bindir = tmp / "install" / "bin"
            bindir.mkdir(parents=True)
            exe = bindir / Path(args.exe).name
            shutil.copy(args.exe, exe)
            objdump = shutil.which("x86_64-w64-mingw32-objdump") or ""
            # DLLs named with capitals, as Qt's are (Qt6Core.dll): Windows matches names without
            # regard to case, and so must the gathering on a Linux disk.
            dll_dir = tmp / "dlls"
            dll_dir.mkdir()
            for dll in Path(args.dll_dir).glob("*.dll"):
                shutil.copy(dll, dll_dir / (dll.name[:1].upper() + dll.name[1:]))
            # Qt's French texts, as the build finds them (Debian's qt6-translations-l10n).
            french = Path("/usr/share/qt6/translations/qtbase_fr.qm")
            r = run(["cmake", f"-DCMAKE_INSTALL_PREFIX={tmp / 'install'}", "-DPLOVARIN_BINDIR=bin",
                     f"-DPLOVARIN_EXE_NAME={exe.name}", f"-DPLOVARIN_DLL_DIRS={dll_dir}",
                     f"-DPLOVARIN_DEPENDENCY_TOOL={objdump}", "-DPLOVARIN_WINDEPLOYQT=",
                     f"-DPLOVARIN_QT_TRANSLATION={french}", "-P", str(win / "deploy.cmake")])
            wanted = sorted(p.name for p in dll_dir.glob("*.dll"))
            got = sorted(p.name for p in bindir.glob("*.dll"))
            check(r.returncode == 0 and wanted and got == wanted,
                  f"deploy.cmake puts {wanted} beside the program (got {got}) {r.stderr.strip()}")
            shipped = bindir / "translations" / "qtbase_fr.qm"
            check(shipped.is_file() and shipped.read_bytes() == french.read_bytes(),
                  "deploy.cmake puts Qt's French texts in translations/ beside the program")

    print(f"{results['passed']} passed, {results['failed']} failed")
    return 0 if results["failed"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
