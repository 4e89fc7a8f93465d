#!/usr/bin/env python3
"""The layer check refuses what it must and passes what it may: small trees,
each with one file (and the header it may name), run through
tools/check_layers.py. Every rule has a tree that breaks it once and, where
the line is fine, a tree just on the allowed side of it."""
import os
import subprocess
import sys
import tempfile

CHECK = sys.argv[1]

# (file, include line or None for a file without includes, expected offence
# or None when the tree is clean). Every tree also holds core/b.h and
# lv2/ports.h, so that there are project headers for angle brackets to name.
CASES = [
    # Folders include downwards only.
    ("core/a.cpp", '"core/b.h"', None),
    ("core/a.cpp", '"apo/bridge/engine_bridge.h"', "core/ may not include"),
    ("core/a.cpp", '"b.h"', "not written from the repository root"),
    ("platform/comlib/a.cpp", '"identity/product.h"', "platform/ may not include"),
    ("platform/comlib/a.cpp", '"platform/audio_engine/apo_types.h"', None),
    ("apo/bridge/a.cpp", '"apo/ulm_kordex_apo.h"', "apo/bridge/ may not include"),
    ("apo/bridge/a.cpp", '"identity/product.h"', None),
    ("apo/bridge/a.cpp", '"platform/win32/reg_key.h"', None),
    ("apo/bridge/a.cpp", '"platform/comlib/sync.h"', "apo/bridge/ may not include"),
    ("apo/a.cpp", '"module/dll_main.h"', "apo/ may not include"),
    ("apo/a.cpp", '"identity/registration_record.h"', None),
    ("identity/a.cpp", '"apo/ulm_kordex_apo.h"', "identity/ may not include"),
    ("diag/a.cpp", '"apo/ulm_kordex_apo.h"', "diag/ may not include"),
    ("module/a.rc", '"resource.h"', None),
    ("tests/x/a.cpp", '"module/dll_main.h"', None),
    # The Linux plugin: the bridge, the core and the identity only.
    ("lv2/a.cpp", '"apo/bridge/audio_stream.h"', None),
    ("lv2/a.cpp", '"identity/product.h"', None),
    ("lv2/a.cpp", '"platform/win32/reg_key.h"', "lv2/ may not include"),
    ("lv2/a.cpp", '"apo/ulm_kordex_apo.h"', "lv2/ may not include"),
    ("lv2/a.cpp", '"tools/common/quote_text.h"', "lv2/ may not include"),
    # Each tool is a room: its own folder, tools/common/, the layers below
    # the class; never another tool, the class or the server.
    ("tools/render/a.cpp", '"tools/render/b.h"', None),
    ("tools/render/a.cpp", '"tools/common/quote_text.h"', None),
    ("tools/render/a.cpp", '"apo/bridge/audio_stream.h"', None),
    ("tools/render/a.cpp", '"tools/apohost/host_options.h"', "tools/render/ may not include"),
    ("tools/render/a.cpp", '"apo/ulm_kordex_apo.h"', "tools/render/ may not include"),
    ("tools/apohost/a.cpp", '"module/settings_cleanup.h"', "tools/apohost/ may not include"),
    ("tools/apohost/a.cpp", '"platform/audio_engine/apo_types.h"', None),
    ("tools/x/a.cpp", '"tests/support/launcher.h"', "unknown tool folder tools/x/"),
    ("tools/params/a.cpp", '"tests/support/launcher.h"', "tools/params/ may not include"),
    ("tools/common/a.cpp", '"tools/params/param_file.h"', "tools/common/ may not include"),
    ("tools/pipewire/a.cpp", '"tools/control/b.h"', "tools/pipewire/ may not include"),
    ("tools/pipewire/a.cpp", '"apo/bridge/audio_stream.h"', None),
    ("tools/control/a.cpp", '"tools/config/settings.h"', None),
    ("tools/config/a.cpp", '"tools/control/control_model.h"', "tools/config/ may not include"),
    ("tools/control/a.cpp", '"identity/product.h"', None),
    ("tools/a.cpp", '"core/b.h"', "outside a tool's folder"),
    ("tools/plotting/p.py", None, None),
    # Angle brackets are for the system's headers, never the project's.
    ("core/a.cpp", "<core/b.h>", "in angle brackets"),
    ("tests/x/a.cpp", "<apo/bridge/audio_stream.h>", "in angle brackets"),
    ("tools/render/a.cpp", "<tools/render/b.h>", "in angle brackets"),
    ("tools/render/a.cpp", "<sys/stat.h>", None),
    # The LV2 SDK's headers share the plugin's folder name; the tree's own
    # files under lv2/ still need quotes.
    ("lv2/a.cpp", "<lv2/core/lv2.h>", None),
    ("lv2/a.cpp", "<lv2/ports.h>", "in angle brackets"),
    # No '..' in a path, quoted or not, whatever the layer.
    ("core/a.cpp", '"core/../core/b.h"', "'..'"),
    ("tests/x/a.cpp", '"../../core/b.h"', "'..'"),
    ("tools/render/a.cpp", "<../core/b.h>", "'..'"),
    # What the check does not know, it refuses: top-level folders, file kinds.
    ("extra/a.cpp", '"core/b.h"', "unknown top-level folder"),
    ("extra/notes.md", None, "unknown top-level folder"),
    ("core/a.cc", '"apo/ulm_kordex_apo.h"', "unknown file kind"),
    ("tools/render/a.hpp", None, "unknown file kind"),
    ("a.cpp", '"core/b.h"', "holds no layer's code"),
    ("cmake/probe.c", '"core/b.h"', "cmake/ holds no layer's code"),
    ("docs/design.md", None, None),
    ("cmake/wine-run.sh", None, None),
    (".ci/run", None, None),
    ("lv2/manifest.ttl", None, None),
    ("lv2/brightwave.map", None, None),
    ("tools/control/Brightwave.manifest", None, None),
    ("tools/pipewire/brightwave-pipewire.in", None, None),
    ("tools/render/brightwave-render.in", None, "unknown file kind"),
    ("tests/data/vectors/s01/input.s16", None, None),
    ("build/native/CMakeFiles/x.o", None, None),
]

failures = 0
for path, include, expected in CASES:
    with tempfile.TemporaryDirectory() as root:
        for name, text in (("core/b.h", "#pragma once\n"), ("lv2/ports.h", "#pragma once\n"),
                           (path, "#include <windows.h>\n" +
                            (f"#include {include}\n" if include else ""))):
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        if expected is None:
            ok = run.returncode == 0
        else:
            # Refused, for this reason, naming the file (or its folder).
            ok = (run.returncode == 1 and expected in run.stdout
                  and path.split("/")[0] in run.stdout)
        if not ok:
            failures += 1
            print(f"FAIL {path} -> {include}: exit {run.returncode}\n{run.stdout}")
print(f"{len(CASES) - failures} passed, {failures} failed")
sys.exit(1 if failures else 0)
