#!/usr/bin/env python3
"""scripts/check-deps over small package trees: the plug-in contract (module/) includes nothing
above the shared services, so that no module compiles against another subsystem through it; the
subsystems of its floor may include one another."""
import sys

from deptree import named_once, report, run

CHECK = sys.argv[1]

CASES = [
    # (what, packages, the problem named or None when the check passes)
    ("the contract over the foundations and the shared services",
     {"module": (["lib/base", "platform/settings", "api/middleware"], []), "lib/base": ([], []),
      "platform/settings": ([], []), "api/middleware": ([], [])},
     None),
    ("the contract over the consensus layer",
     {"module": (["lib/base", "cluster/raft"], []), "lib/base": ([], []),
      "cluster/raft": ([], [])},
     "module: includes cluster/raft of floor 3 (module.cpp), above the floor 2 it may reach"),
    ("a subsystem over the contract and another subsystem",
     {"module": ([], []), "cluster/hosts": ([], []), "metrics/a": (["module", "cluster/hosts"], [])},
     None),
]


def judge(case):
    _, packages, problem = case
    code, out = run(CHECK, packages)
    return named_once(code, out, problem, "check-deps: module:"), code, out


report(CASES, judge)
