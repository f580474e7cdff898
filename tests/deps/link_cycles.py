#!/usr/bin/env python3
"""scripts/check-deps over small package trees: a loop of DEPS fails and is named by its shortest
round; a tree without one, or whose only way back is a test's, passes."""
import sys

from deptree import report, run

CHECK = sys.argv[1]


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


def judge(case):
    _, packages, loop = case
    code, out = run(CHECK, packages)
    if loop is None:
        return code == 0 and "link cycle" not in out, code, out
    return code != 0 and loop in out and out.count("link cycle") == 1, code, out


report(CASES, judge)
