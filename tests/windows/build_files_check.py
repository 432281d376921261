#!/usr/bin/env python3
"""The files of the Windows build, checked here as far as Linux can: they parse, agree with each
other and with CMakeLists.txt, the resources compile (MinGW's windres), the installer script
compiles (Debian's makensis) on a stand-in payload, and the install step's DLL gathering puts the
libraries beside a real Windows executable.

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

        # The installer script, on a stand-in payload.
        payload = tmp / "payload"
        (payload / "templates").mkdir(parents=True)
        (payload / "plovarin.exe").write_bytes(b"MZ stand-in")
        (payload / "templates" / "index.html").write_text("<!doctype html>", encoding="utf-8")
        setup = tmp / f"Plovarin-{version_text}-setup.exe"
        nsi = (win / "plovarin.nsi").read_text(encoding="utf-8")
        check("profile=private" in nsi and "localport=${PORT}" in nsi and "!define PORT 5000" in nsi,
              "the installer opens TCP 5000 on private networks")
        check(nsi.count('firewall delete rule name="${FIREWALL_RULE}"') >= 2,
              "the rule is removed again on uninstall")
        makensis = shutil.which("makensis")
        if check(makensis is not None, "makensis is there"):
            r = run([makensis, "-V2", "-WX", f"-DPLOVARIN_VERSION={version_text}", f"-DPLOVARIN_PAYLOAD={payload}",
                     f"-DPLOVARIN_OUTFILE={setup}", str(win / "plovarin.nsi")])
            check(r.returncode == 0 and setup.exists() and setup.read_bytes()[:2] == b"MZ",
                  f"makensis builds the installer {r.stdout.strip()[-400:]} {r.stderr.strip()}")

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
