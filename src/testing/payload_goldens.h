#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/raft/payloads.h"

namespace keldra::testing {

// A payload record against two golden texts: a full one reads and writes back byte for byte (so
// no key is lost, renamed or reordered), and the all-zero record writes exactly the minimal one
// (the keys that are always present).
struct PayloadGolden {
  const char* name;
  std::function<std::string(std::string_view)> round_trip;
  std::function<std::string()> zero;
  const char* full;
  const char* minimal;
};

template <typename T>
PayloadGolden Golden(const char* name, const char* full, const char* minimal) {
  return PayloadGolden{name,
                       [](std::string_view json) {
                         auto r = cluster::raft::DecodePayload<T>(json);
                         return r ? cluster::raft::EncodePayload(*r)
                                  : "error: " + r.error().Message();
                       },
                       [] { return cluster::raft::EncodePayload(T{}); }, full, minimal};
}

inline void ExpectGoldens(const std::vector<PayloadGolden>& goldens) {
  for (const auto& g : goldens) {
    EXPECT_EQ(g.round_trip(g.full), g.full) << g.name;
    EXPECT_EQ(g.zero(), g.minimal) << g.name;
    // Older and newer releases: a record without keys, or with keys unknown here, still reads.
    EXPECT_EQ(g.round_trip("{}"), g.minimal) << g.name;
    EXPECT_EQ(g.round_trip(R"({"from_a_newer_release":1})"), g.minimal) << g.name;
    EXPECT_EQ(g.round_trip("null"), g.minimal) << g.name;
  }
}

}  // namespace keldra::testing
