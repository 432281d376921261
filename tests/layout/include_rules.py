#!/usr/bin/env python3
"""What each folder of the program may include, checked on every source file.

The layers, from the bottom: core/ (no Qt, no server: it builds for Windows alone), the HTTP
frame server/http/ (core only: it knows nothing of the features), the features server/ (core and
the frame), share/ (core), ui/ (core and share), app/ (everything). A file that reaches upwards
fails here with its line, so the build's layering holds without anyone having to remember it.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Folder -> the folders of this repository its files may include ("" = any), and whether Qt may
# be used there. The longest folder that matches a file decides.
RULES = {
    "core": ({"core"}, False),
    "core/platform": ({"core"}, False),
    "server/http": ({"core", "server/http"}, False),
    "server": ({"core", "server"}, False),
    "share": ({"core", "share"}, False),
    "ui": ({"core", "share", "ui"}, True),
    "app": ({""}, True),
}
OWN = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SYSTEM = re.compile(r"^\s*#\s*include\s+<(Q[A-Za-z]+|Qt[A-Za-z]*/[^>]*)>")


def rule_for(rel):
    best = None
    for folder in RULES:
        if rel.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def allowed(target, allowed_folders):
    if "" in allowed_folders:
        return True
    # The most specific folder of the target decides: server/http/x.h is the frame, server/x.h a
    # feature.
    parts = target.split("/")
    folder = "/".join(parts[:2]) if len(parts) > 2 and "/".join(parts[:2]) in RULES else parts[0]
    return folder in allowed_folders or any(folder.startswith(a + "/") for a in allowed_folders)


def main():
    faults = []
    for path in sorted(ROOT.glob("*/**/*")):
        if path.suffix not in (".cpp", ".h") or not path.is_file():
            continue
        rel = path.relative_to(ROOT).as_posix()
        folder = rule_for(rel)
        if folder is None:
            continue
        folders, qt = RULES[folder]
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            own = OWN.match(line)
            if own and "/" in own.group(1) and not allowed(own.group(1), folders):
                faults.append(f"{rel}:{number}: {folder}/ may not include {own.group(1)}")
            if not qt and SYSTEM.match(line):
                faults.append(f"{rel}:{number}: {folder}/ is free of Qt: {line.strip()}")
    for fault in faults:
        print(fault)
    print(f"{len(faults)} include(s) across the layers" if faults else "layers respected")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
