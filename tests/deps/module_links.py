#!/usr/bin/env python3
"""scripts/check-deps over small package trees: a listed subsystem's production code that includes
another listed subsystem, or other production code that includes a listed subsystem's header but its
module.h, fails; the module list's include of each module.h and a subsystem's own headers pass."""
import sys

from deptree import run

CHECK = sys.argv[1]

LISTED = {"CMakeLists.txt": "keldra_subsystem(app/x)\nkeldra_subsystem(app/y)\n"}

CASES = [
    # (what, packages, extra files, the complaint or None when the check passes)
    ("a subsystem that includes another's module header",
     {"app/x": ([], []), "app/y": (["app/x"], [])},
     {"app/x/module.h": "#pragma once\n", "app/y/app_y.cpp": '#include "app/x/module.h"\n'},
     "app/y/app_y.cpp: includes app/x/module.h of the listed subsystem app/x"),
    ("a subsystem that includes another's inner header",
     {"app/x": ([], []), "app/y": (["app/x"], [])},
     {},
     "app/y/app_y.cpp: includes app/x/app_x.h of the listed subsystem app/x"),
    ("another package that includes a subsystem's inner header",
     {"app/x": ([], []), "app/list": (["app/x"], [])},
     {},
     "app/list/app_list.cpp: includes app/x/app_x.h; outside its folder a listed subsystem is "
     "known only by its module.h"),
    ("the list that includes each subsystem's module header, and a subsystem its own",
     {"app/x": ([], []), "app/y": ([], []), "app/list": (["app/x", "app/y"], [])},
     {"app/x/module.h": "#pragma once\n", "app/y/module.h": "#pragma once\n",
      "app/x/app_x.cpp": '#include "app/x/app_x.h"\n#include "app/x/module.h"\n',
      "app/list/app_list.cpp": '#include "app/x/module.h"\n#include "app/y/module.h"\n'},
     None),
    ("a test of another package that includes a subsystem's inner header",
     {"app/x": ([], []), "app/y": ([], []), "app/z": ([], ["app/x"])},
     {},
     None),
]

failed = 0
for what, packages, files, complaint in CASES:
    code, out = run(CHECK, packages, {**LISTED, **files})
    if complaint is None:
        ok = code == 0
    else:
        ok = code != 0 and complaint in out and out.count("check-deps: app/") == 1
    if not ok:
        failed += 1
        print(f"FAIL: {what}: exit {code}\n{out}")
print(f"{len(CASES) - failed}/{len(CASES)} cases")
sys.exit(1 if failed else 0)
