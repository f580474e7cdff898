"""Small package trees for scripts/check-deps, and the check run over one."""
import os
import subprocess
import sys
import tempfile


def tree(root, packages, files=None):
    """packages: folder -> (DEPS folders, TEST_DEPS folders). Each source includes exactly what
    its DEPS name, each test what its TEST_DEPS name, so that only what a case adds can be wrong.
    files: path under src/ -> text, written over or beside what the packages make."""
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
    for path, text in (files or {}).items():
        os.makedirs(os.path.dirname(os.path.join(src, path)), exist_ok=True)
        open(os.path.join(src, path), "w").write(text)


def run(check, packages, files=None):
    """The check's exit code and output over a tree made of packages and files."""
    with tempfile.TemporaryDirectory() as root:
        tree(root, packages, files)
        p = subprocess.run([sys.executable, check, root], capture_output=True, text=True)
        return p.returncode, p.stdout + p.stderr


def named_once(code, out, problem, prefix):
    """Whether the check passed where no problem is expected, else failed naming the problem with
    just one problem line that starts with prefix."""
    if problem is None:
        return code == 0
    return code != 0 and problem in out and out.count(prefix) == 1


def report(cases, judge):
    """Runs judge(case) -> (ok, exit code, output) over every case (its first item says what it
    is), prints each failure and the count, and exits non-zero when any failed."""
    failed = 0
    for case in cases:
        ok, code, out = judge(case)
        if not ok:
            failed += 1
            print(f"FAIL: {case[0]}: exit {code}\n{out}")
    print(f"{len(cases) - failed}/{len(cases)} cases")
    sys.exit(1 if failed else 0)
