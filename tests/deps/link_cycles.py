#!/usr/bin/env python3
"""scripts/check-deps over small package trees: a loop of DEPS fails and is named by its shortest
round; a tree without one, or whose only way back is a test's, passes."""
import os
import subprocess
import sys
import tempfile

CHECK = sys.argv[1]


def tree(root, packages):
    """packages: folder -> (DEPS folders, TEST_DEPS folders). Each source includes exactly what
    its DEPS name, each test what its TEST_DEPS name, so that only loops can be wrong."""
    src = os.path.join(root, "src")
    os.makedirs(src)
    open(os.path.join(src, "CMakeLists.txt"), "w").write("")
    for pkg, (deps, test_deps) in packages.items():
        d = os.path.join(src, pkg)
        os.makedirs(d)
        name = pkg.replace("/", "_")
        test = f"  TESTS {name}_test.cpp\n  TEST_DEPS " + " ".join(
            "keldra_" + t.replace("/", "_") for t in test_deps) + "\n" if test_deps else ""
        open(os.path.join(d, "CMakeLists.txt"), "w").write(
            f"keldra_library({name}\n  SRCS {name}.cpp\n"
            + ("  DEPS " + " ".join("keldra_" + x.replace("/", "_") for x in deps) + "\n" if deps else "")
            + test + ")\n")
        open(os.path.join(d, f"{name}.h"), "w").write("#pragma once\n")
        open(os.path.join(d, f"{name}.cpp"), "w").write(
            f'#include "{pkg}/{name}.h"\n'
            + "".join(f'#include "{x}/{x.replace("/", "_")}.h"\n' for x in deps))
        if test_deps:
            open(os.path.join(d, f"{name}_test.cpp"), "w").write(
                "".join(f'#include "{x}/{x.replace("/", "_")}.h"\n' for x in test_deps))


def run(packages):
    with tempfile.TemporaryDirectory() as root:
        tree(root, packages)
        p = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return p.returncode, p.stdout + p.stderr


CASES = [
    # (what, packages, the loop named or None when the check passes)
    ("two packages that need each other",
     {"lib/a": (["lib/b"], []), "lib/b": (["lib/a"], [])},
     "link cycle: lib/a -> lib/b -> lib/a"),
    ("a long round with a shortcut back is named by the shortcut",
     {"lib/a": (["lib/b"], []), "lib/b": (["lib/c"], []), "lib/c": (["lib/d", "lib/a"], []),
      "lib/d": (["lib/a"], [])},
     "link cycle: lib/a -> lib/b -> lib/c -> lib/a"),
    ("a loop across floors, the upper one reached only through a lower one's user",
     {"platform/p": (["lib/a"], []), "lib/a": ([], []),
      "app/x": (["app/y", "platform/p"], []), "app/y": (["app/x"], [])},
     "link cycle: app/x -> app/y -> app/x"),
    ("a chain without a way back",
     {"lib/a": (["lib/b"], []), "lib/b": (["lib/c"], []), "lib/c": ([], [])},
     None),
    ("a test that needs its package's user is no link cycle of the library",
     {"lib/a": (["lib/b"], []), "lib/b": ([], ["lib/a"])},
     None),
]

failed = 0
for what, packages, loop in CASES:
    code, out = run(packages)
    if loop is None:
        ok = code == 0 and "link cycle" not in out
    else:
        ok = code != 0 and loop in out and out.count("link cycle") == 1
    if not ok:
        failed += 1
        print(f"FAIL: {what}: exit {code}\n{out}")
print(f"{len(CASES) - failed}/{len(CASES)} cases")
sys.exit(1 if failed else 0)
