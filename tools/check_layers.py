#!/usr/bin/env python3
"""Fails when a source file includes a folder its layer may not include.

The layers, bottom up: platform/ (our stand-ins for what Windows and its SDKs
supply) and core/ (the signal core) at the bottom; identity/ (the
product's names, GUIDs and registration record) beside them as a leaf; the
engine bridge (apo/bridge/, which of platform/ takes only the small Windows
helpers of platform/win32/) and the debug log (diag/) above; the APO class
(apo/) above those; the COM server (module/) and the tools (tools/) on top;
tests/ may include anything. Every include of the project is written from the
repository root ("layer/file.h"); an include without a folder is an error too,
since it hides which layer it reaches.

Usage: check_layers.py [ROOT]   (exit 0 clean, 1 with one line per offence)
"""
import os
import re
import sys

# Each layer: the folder prefixes its files may include (its own included).
# The longest matching prefix names a file's layer.
ALLOWED = {
    "platform/": ["platform/"],
    "core/": ["core/"],
    "identity/": ["identity/", "platform/"],
    "diag/": ["diag/", "platform/"],
    "apo/bridge/": ["apo/bridge/", "core/", "identity/", "platform/win32/"],
    "apo/": ["apo/", "core/", "diag/", "platform/", "identity/"],
    "module/": ["module/", "apo/", "core/", "diag/", "identity/", "platform/"],
    "tools/": ["tools/", "apo/", "core/", "diag/", "platform/", "identity/"],
    "tests/": [""],
}
SOURCE_ENDINGS = (".h", ".cpp", ".c", ".rc", ".idl", ".rc.in")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(path):
    best = None
    for prefix in ALLOWED:
        if path.startswith(prefix) and (best is None or len(prefix) > len(best)):
            best = prefix
    return best


def offences(root):
    for folder in ALLOWED:
        top = os.path.join(root, folder.split("/")[0])
        for dirpath, _, names in os.walk(top):
            for name in sorted(names):
                if not name.endswith(SOURCE_ENDINGS):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")
                if path.startswith("tests/data/") or layer_of(path) != folder:
                    continue
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for number, line in enumerate(text.split("\n"), 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    if "/" not in target:
                        # Files a resource script or IDL names beside itself.
                        if path.endswith((".rc", ".rc.in", ".idl")):
                            continue
                        yield f"{path}:{number}: \"{target}\" is not written from the repository root"
                        continue
                    if not any(target.startswith(p) for p in ALLOWED[folder]):
                        yield f"{path}:{number}: {folder} may not include \"{target}\""


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    found = list(offences(os.path.abspath(root)))
    for line in found:
        print(line)
    print(f"layer check: {len(found)} offending includes")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
