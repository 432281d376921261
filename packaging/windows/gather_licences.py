#!/usr/bin/env python3
"""Puts the licences of the libraries shipped with the Windows program in one folder of the
package (licences/): the notice LISEZMOI.txt (licences-notice.txt.in with the versions filled
in; the installer shows it as its licence page), each library's copyright file as Debian ships
it, the GNU licence texts those files refer to, and our changes to libmicrohttpd.

    gather_licences.py --out DIR --microhttpd-source DIR --microhttpd-patches DIR
                       --set NAME=VALUE ...

Every text is required: a package never goes out with a library whose licence is missing. The
files are written with CR LF line ends, the notice with a UTF-8 byte order mark, as Windows'
tools (and the installer's licence page) read text best that way.
"""

import argparse
import re
import shutil
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

# Name in licences/ -> where the build machine has the text (a pattern: Debian renames some
# library packages, e.g. libqt6core6t64).
DEBIAN_TEXTS = {
    "LGPL-2.1.txt": "/usr/share/common-licenses/LGPL-2.1",
    "LGPL-3.txt": "/usr/share/common-licenses/LGPL-3",
    "GPL-2.txt": "/usr/share/common-licenses/GPL-2",
    "GPL-3.txt": "/usr/share/common-licenses/GPL-3",
    "Qt.txt": "/usr/share/doc/libqt6core6*/copyright",
    "curl.txt": "/usr/share/doc/libcurl4-openssl-dev/copyright",
    "zlib.txt": "/usr/share/doc/libz-mingw-w64/copyright",
    "qrcodegen.txt": "/usr/share/doc/libqrcodegencpp-dev/copyright",
    "nlohmann-json.txt": "/usr/share/doc/nlohmann-json3-dev/copyright",
    "gcc-runtime.txt": "/usr/share/doc/gcc-mingw-w64-base/copyright",
    "mingw-w64.txt": "/usr/share/doc/mingw-w64-common/copyright",
}
NOTICE = "LISEZMOI.txt"
PATCHES_FOLDER = "libmicrohttpd-modifications"


def windows_text(data: bytes, bom: bool = False) -> bytes:
    text = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    return (b"\xef\xbb\xbf" if bom and not text.startswith(b"\xef\xbb\xbf") else b"") + text


def fill(template: str, values: dict) -> str:
    missing = sorted(set(re.findall(r"@(\w+)@", template)) - set(values))
    if missing:
        raise SystemExit(f"gather_licences: no value for {', '.join(missing)} (--set NAME=VALUE)")
    return re.sub(r"@(\w+)@", lambda m: values[m.group(1)], template)


def found(pattern: str) -> Path:
    matches = sorted(Path("/").glob(pattern.lstrip("/")))
    return matches[0] if matches else Path(pattern)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True, help="the licences folder to make (replaced)")
    parser.add_argument("--microhttpd-source", required=True, help="Debian's libmicrohttpd source, unpacked")
    parser.add_argument("--microhttpd-patches", required=True, help="our changes to it (*.patch)")
    parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                        help="a value of the notice (versions)")
    args = parser.parse_args()

    values = dict(item.split("=", 1) for item in args.set)
    sources = {name: found(pattern) for name, pattern in DEBIAN_TEXTS.items()}
    mhd = Path(args.microhttpd_source)
    sources["libmicrohttpd.txt"] = mhd / "debian" / "copyright"
    patches = sorted(Path(args.microhttpd_patches).glob("*.patch"))

    missing = [str(path) for path in sources.values() if not path.is_file()]
    if not patches:
        missing.append(f"{args.microhttpd_patches}/*.patch")
    if missing:
        print("gather_licences: missing licence texts: " + ", ".join(missing), file=sys.stderr)
        return 1

    out = Path(args.out)
    shutil.rmtree(out, ignore_errors=True)
    (out / PATCHES_FOLDER).mkdir(parents=True)
    notice = fill((HERE / "licences-notice.txt.in").read_text(encoding="utf-8"), values)
    (out / NOTICE).write_bytes(windows_text(notice.encode("utf-8"), bom=True))
    for name, path in sources.items():
        (out / name).write_bytes(windows_text(path.read_bytes()))
    for patch in patches:
        # Kept as they are: a patch with its line ends changed no longer applies.
        shutil.copyfile(patch, out / PATCHES_FOLDER / patch.name)

    # The notice names every text it ships, and the folder holds every text the notice names.
    named = set(re.findall(r"\b[\w.+-]+\.txt\b", notice))
    shipped = {p.name for p in out.iterdir() if p.is_file()} - {NOTICE}
    if named != shipped or PATCHES_FOLDER not in notice:
        print(f"gather_licences: the notice names {sorted(named)}, the folder holds {sorted(shipped)}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
