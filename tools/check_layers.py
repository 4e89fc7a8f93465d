#!/usr/bin/env python3
"""Fails when the tree holds a file the layering does not know, or a source
file includes what its layer may not include.

The layers, bottom up: platform/ (our stand-ins for what Windows and its SDKs
supply, no product knowledge) and core/ (the signal core, no OS calls) at the
bottom; identity/ (the product's names, GUIDs and registration record) and the
debug log (diag/) on platform/; the engine bridge (apo/bridge/: of platform/
only the small Windows helpers of platform/win32/) on core/ and identity/; the
APO class (apo/) on all of these; the COM server (module/) on top of the
class. Beside the server, on the bridge and below: the Linux plugin (lv2/:
only the bridge, the core and the identity) and the tools, each tool a room of
its own (tools/<tool>/: its own folder, tools/common/ and the layers below the
class, never another tool, the APO class or the server). tests/ may include
anything. docs/, cmake/ and .ci/ hold no layer's code.

Every include of the project is written from the repository root in quotes
("layer/file.h"): an include without a folder hides which layer it reaches,
angle brackets around a project header make the compiler look for it among
the system's, and ".." spells a path that depends on where the file stands.

What the check does not know it refuses, so that a new folder or a new kind of
file is taught here before it can slip past: a top-level folder, a tool's
folder and a file ending that are not listed below.

Usage: check_layers.py [ROOT]   (exit 0 clean, 1 with one line per offence)
"""
import os
import re
import sys

# What every tool room may include besides its own folder.
BELOW_TOOLS = ["tools/common/", "apo/bridge/", "core/", "diag/", "identity/", "platform/"]
# The tools' rooms; the ones without C or C++ sources are listed so that the
# tree's every folder is known.
TOOLS = [
    "apohost", "config", "control", "installer", "params", "pipewire", "plotting", "quality",
    "render",
]

# Each layer: the folder prefixes its files may include (its own included).
# The longest matching prefix names a file's layer.
ALLOWED = {
    "platform/": ["platform/"],
    "core/": ["core/"],
    "identity/": ["identity/", "platform/"],
    "diag/": ["diag/", "platform/"],
    "apo/bridge/": ["apo/bridge/", "core/", "identity/", "platform/win32/"],
    "apo/": ["apo/", "core/", "diag/", "identity/", "platform/"],
    "module/": ["module/", "apo/", "core/", "diag/", "identity/", "platform/"],
    "lv2/": ["lv2/", "apo/bridge/", "core/", "identity/"],
    "tools/common/": BELOW_TOOLS,
    "tests/": [""],
}
for _tool in TOOLS:
    ALLOWED[f"tools/{_tool}/"] = [f"tools/{_tool}/"] + BELOW_TOOLS
# The control window is the configurator's face for the person at the PC:
# it lists and judges devices, reads the settings and the status record with
# the configurator's own modules (and writes through a brightwave-config run),
# so that the two never disagree. No other tool reaches into another.
ALLOWED["tools/control/"].append("tools/config/")

# Top-level folders without a layer's code (tools/ holds only the rooms and
# scripts). The build tree and Git's folder are not part of the sources.
OTHER_FOLDERS = ["tools", "docs", "cmake", ".ci"]
SKIPPED = {".git", "build"}  # .git is a file in a linked worktree
# Top-level folders whose names the system's headers use too: the LV2 SDK's
# headers are <lv2/core/lv2.h> and the like.
SHARED_WITH_SYSTEM = {"lv2"}
# Recorded data: any name, any ending.
DATA_FOLDERS = ("tests/data/", "tests/fuzz/corpus/")

# File endings whose includes are checked, and the endings (or whole names)
# of the other files the tree holds.
SOURCE_ENDINGS = (".h", ".c", ".cpp", ".rc", ".rc.in", ".idl")
OTHER_ENDINGS = (
    ".txt", ".cmake", ".json", ".md", ".png", ".py", ".sh", ".rgs", ".def", ".cmd",
    ".nsi", ".reg.in", ".ttl", ".ttl.in", ".conf", ".manifest", ".map",
)
# Files whose names say nothing of their kind: scripts, and the PipeWire
# tool's script before configuration.
OTHER_NAMES = {"Makefile", ".clang-format", ".clang-tidy", ".shellcheckrc", ".gitignore",
               ".gitattributes",
               ".ci/run", "tools/pipewire/brightwave-pipewire.in"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]*)[">]')


def layer_of(path):
    best = None
    for prefix in ALLOWED:
        if path.startswith(prefix) and (best is None or len(prefix) > len(best)):
            best = prefix
    return best


def tree_files(root):
    """Every file under ROOT as a root-relative path with forward slashes."""
    for dirpath, dirnames, names in os.walk(root):
        rel = os.path.relpath(dirpath, root).replace(os.sep, "/")
        if rel == ".":
            dirnames[:] = [d for d in dirnames if d not in SKIPPED]
            names = [n for n in names if n not in SKIPPED]
            rel = ""
        else:
            rel += "/"
        dirnames[:] = sorted(d for d in dirnames if d != "__pycache__")
        for name in sorted(names):
            yield rel + name


def known_kind(path):
    name = path.rsplit("/", 1)[-1]
    return (path in OTHER_NAMES or name in OTHER_NAMES
            or name.endswith(SOURCE_ENDINGS) or name.endswith(OTHER_ENDINGS))


def place_offence(path):
    """Why PATH has no place in the layering, or None."""
    if "/" not in path:
        if path.endswith(SOURCE_ENDINGS):
            return "a source file at the top holds no layer's code"
        return None
    top = path.split("/", 1)[0]
    if top + "/" not in ALLOWED and top not in OTHER_FOLDERS:
        return "unknown top-level folder: teach tools/check_layers.py its layer"
    if top == "tools" and path.count("/") > 1:
        tool = path.split("/")[1]
        if tool != "common" and tool not in TOOLS:
            return f"unknown tool folder tools/{tool}/: teach tools/check_layers.py its room"
    if path.endswith(SOURCE_ENDINGS) and layer_of(path) is None:
        if top == "tools":
            return "a source file of tools/ outside a tool's folder belongs to no room"
        return f"{top}/ holds no layer's code"
    return None


def project_names(files):
    """Top-level folders and files: what angle brackets may not name. The
    compiler finds the project's headers from the repository root, so a
    project header is one whose first folder is a top-level one (the
    layers' names count even before the folder exists, and a generated
    header counts before it is generated). A folder the system's headers
    share counts only for the files the tree holds."""
    tops = {f.split("/", 1)[0] for f in files if "/" in f}
    tops |= {p.split("/", 1)[0] for p in ALLOWED} | set(OTHER_FOLDERS)
    return tops - SHARED_WITH_SYSTEM, set(files)


def names_project(target, tops, files):
    return ("/" in target and target.split("/", 1)[0] in tops) or target in files


def include_offences(path, text, tops, files):
    layer = layer_of(path)
    for number, line in enumerate(text.split("\n"), 1):
        m = INCLUDE.match(line)
        if not m:
            continue
        bracket, target = m.groups()
        where = f"{path}:{number}:"
        if ".." in target.split("/"):
            yield f"{where} \"{target}\": '..' in an include path; write it from the repository root"
            continue
        if bracket == "<":
            if names_project(target, tops, files):
                yield (f"{where} <{target}> names a project file in angle brackets; "
                       f"write it in quotes from the repository root")
            continue
        if "/" not in target:
            # Files a resource script or IDL names beside itself.
            if path.endswith((".rc", ".rc.in", ".idl")):
                continue
            yield f"{where} \"{target}\" is not written from the repository root"
            continue
        if not any(target.startswith(p) for p in ALLOWED[layer]):
            yield f"{where} {layer} may not include \"{target}\""


def offences(root):
    files = [f for f in tree_files(root) if not f.startswith(DATA_FOLDERS)]
    tops, names = project_names(files)
    reported_tops = set()
    for path in files:
        why = place_offence(path)
        if why:
            top = path.split("/", 1)[0]
            if why.startswith("unknown top-level folder"):
                # One line per unknown folder is enough.
                if top in reported_tops:
                    continue
                reported_tops.add(top)
                yield f"{top}/: {why}"
            else:
                yield f"{path}: {why}"
            continue
        if not known_kind(path):
            yield f"{path}: unknown file kind; teach tools/check_layers.py whether it holds includes"
            continue
        if not path.endswith(SOURCE_ENDINGS) or layer_of(path) is None:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        yield from include_offences(path, text, tops, names)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    found = list(offences(os.path.abspath(root)))
    for line in found:
        print(line)
    print(f"layer check: {len(found)} offences")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
