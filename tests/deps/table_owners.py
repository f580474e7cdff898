#!/usr/bin/env python3
"""scripts/check-deps over small package trees: SQL outside a table's owner is refused, whether
it names the table in a literal, under a constant of the same name declared for the purpose, or
builds it from the owner's own name for the table; the owner's SQL, and the name used for
something other than SQL, pass."""
import sys

from deptree import named_once, report, run

CHECK = sys.argv[1]

OWNER_HEADER = '''#pragma once
#include <string_view>
namespace keldra::metrics::a {
inline constexpr std::string_view kGaugesTable = "gauges";
struct Thing {
  static constexpr std::string_view TableName() { return "things"; }
};
}
'''
OWNER_SOURCE = '''#include "metrics/a/metrics_a.h"
namespace keldra::metrics::a {
const char* kOwn = "SELECT id FROM things";
std::string Own() { return "DELETE FROM " + std::string(Thing::TableName()); }
std::string Gauges() { return "SELECT * FROM " + std::string(kGaugesTable); }
}
'''
PACKAGES = {"metrics/a": ([], []), "metrics/b": (["metrics/a"], [])}


def user(body):
    return '#include "metrics/b/metrics_b.h"\n#include "metrics/a/metrics_a.h"\n' \
        "namespace keldra::metrics::b {\n" + body + "\n}\n"


CASES = [
    # (what, the user's code, what the refusal says or None when the check passes)
    ("the owner's own SQL", "", None),
    ("the table named in another package's SQL",
     'const char* kRead = "SELECT id FROM things WHERE id = 1";',
     "metrics/b/metrics_b.cpp:4: SQL names table things of metrics/a"),
    ("a constant of the same name makes no second owner",
     'constexpr const char* kThingsTable = "things";\n'
     'const char* kRead = "SELECT count(*) FROM pragma_foreign_key_list(\'things\')";',
     "metrics/b/metrics_b.cpp:5: SQL names table things of metrics/a"),
    ("SQL built from the owner's record name",
     'std::string Read() {\n  return "SELECT id FROM " +\n'
     '         std::string(a::Thing::TableName());\n}',
     "metrics/b/metrics_b.cpp:6: SQL built from a::Thing::TableName(), a table of metrics/a"),
    ("SQL built by a builder from the owner's record name",
     "std::string Write() { return record::InsertSQL<a::Thing>(a::Thing::TableName()); }",
     "SQL built from a::Thing::TableName(), a table of metrics/a"),
    ("SQL built from the owner's constant",
     'std::string Read() { return "SELECT * FROM " + std::string(a::kGaugesTable); }',
     "SQL built from a::kGaugesTable, a table of metrics/a"),
    ("the owner's name for its table used for something other than SQL",
     "std::vector<std::string> Carried() { return {std::string(a::Thing::TableName())}; }",
     None),
]


def judge(case):
    _, body, refusal = case
    code, out = run(CHECK, PACKAGES, {"metrics/a/metrics_a.h": OWNER_HEADER,
                                      "metrics/a/metrics_a.cpp": OWNER_SOURCE,
                                      "metrics/b/metrics_b.cpp": user(body)})
    return named_once(code, out, refusal, "check-deps: metrics/"), code, out


report(CASES, judge)
