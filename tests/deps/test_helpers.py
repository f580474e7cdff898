#!/usr/bin/env python3
"""scripts/check-deps over small package trees: a test may include a helper of src/testing/ only
when the helper reaches no higher floor than the test's own; the router fixture, which stands
up the whole server for a subsystem's test of its routes, is allowed from any floor."""
import sys

from deptree import report, run

CHECK = sys.argv[1]

PACKAGES = {"metrics/a": ([], []), "app/server": ([], [])}
HELPER = '#pragma once\n#include "app/server/app_server.h"\n'

CASES = [
    # (what, the helper's file under src/testing/, refused)
    ("a subsystem's test of its routes through the router fixture", "router_fixture.h", False),
    ("any other helper that reaches the root", "server_fixture.h", True),
]


def judge(case):
    _, helper, refused = case
    code, out = run(CHECK, PACKAGES, {
        f"testing/{helper}": HELPER,
        "metrics/a/CMakeLists.txt": "keldra_library(metrics_a\n  SRCS metrics_a.cpp\n"
                                    "  TESTS routes_test.cpp)\n",
        "metrics/a/routes_test.cpp": f'#include "metrics/a/metrics_a.h"\n'
                                     f'#include "testing/{helper}"\n'})
    ok = (code != 0 and f"test includes testing/{helper}, a test helper that reaches floor 4"
          in out) if refused else code == 0
    return ok, code, out


report(CASES, judge)
