#!/usr/bin/env python3
"""The layer check refuses what it must and passes what it may: small trees
with one include each, run through tools/check_layers.py."""
import os
import subprocess
import sys
import tempfile

CHECK = sys.argv[1]

# (file, include, expected offence or None)
CASES = [
    ("core/a.cpp", "core/b.h", None),
    ("core/a.cpp", "apo/bridge/engine_bridge.h", "core/ may not include"),
    ("core/a.cpp", "b.h", "not written from the repository root"),
    ("platform/comlib/a.cpp", "identity/product.h", "platform/ may not include"),
    ("platform/comlib/a.cpp", "platform/audio_engine/apo_types.h", None),
    ("apo/bridge/a.cpp", "apo/ulm_kordex_apo.h", "apo/bridge/ may not include"),
    ("apo/bridge/a.cpp", "identity/product.h", None),
    ("apo/bridge/a.cpp", "platform/win32/reg_key.h", None),
    ("apo/bridge/a.cpp", "platform/comlib/sync.h", "apo/bridge/ may not include"),
    ("apo/a.cpp", "module/dll_main.h", "apo/ may not include"),
    ("apo/a.cpp", "identity/registration_record.h", None),
    ("identity/a.cpp", "apo/ulm_kordex_apo.h", "identity/ may not include"),
    ("diag/a.cpp", "apo/ulm_kordex_apo.h", "diag/ may not include"),
    ("tools/x/a.cpp", "tests/support/launcher.h", "tools/ may not include"),
    ("tests/x/a.cpp", "module/dll_main.h", None),
]

failures = 0
for path, include, expected in CASES:
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, os.path.dirname(path)))
        with open(os.path.join(root, path), "w") as f:
            f.write(f'#include <windows.h>\n#include "{include}"\n')
        run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        ok = (run.returncode == 0) if expected is None else (run.returncode == 1 and expected in run.stdout)
        if not ok:
            failures += 1
            print(f"FAIL {path} -> {include}: exit {run.returncode}\n{run.stdout}")
print(f"{len(CASES) - failures} passed, {failures} failed")
sys.exit(1 if failures else 0)
