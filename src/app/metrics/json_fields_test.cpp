/*
 * Pins how the JSON helpers treat values that are absent, null or empty, both when reading members
 * into variables and when writing them out. Each read starts from a variable that already holds
 * something where leaving it alone and clearing it must be told apart.
 */
#include "app/metrics/json_fields.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace keldra::app::metrics {
namespace {

TEST(JsonFieldsTest, MissingOrNullMembersKeepPlainValuesAndEmptyOptionalOnes) {
  const nlohmann::json j = {{"a", 7}, {"n", nullptr}, {"list", {1, 2}}};
  // Distinct starting values show which ones were overwritten: only a becomes 7, while null and a
  // missing key leave 2 and 3 standing.
  int a = 1, n = 2, missing = 3;
  GetMember(j, "a", a);
  GetMember(j, "n", n);
  GetMember(j, "missing", missing);
  EXPECT_EQ(a, 7);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(missing, 3);

  // Preset to 1.5 because an optional, unlike a plain value, must be cleared by null.
  std::optional<double> opt = 1.5;
  GetOptionalMember(j, "n", opt);
  EXPECT_FALSE(opt.has_value());
  std::optional<std::vector<int>> list;
  GetOptionalMember(j, "list", list);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<int>{1, 2}));
  // The list still holds 1 and 2 from the read above, so this shows that a missing key clears it
  // too.
  GetOptionalMember(j, "missing", list);
  EXPECT_FALSE(list.has_value());
}

TEST(JsonFieldsTest, AbsentValuesAndListsAreNullAndEmptyListsAreArrays) {
  EXPECT_TRUE(OrNull(std::optional<double>()).is_null());
  EXPECT_EQ(OrNull(std::optional<double>(2.5)), 2.5);
  EXPECT_TRUE(ListOrNull(std::optional<std::vector<int>>()).is_null());
  EXPECT_EQ(ListOrNull(std::optional<std::vector<int>>(std::vector<int>{})).dump(), "[]");
  EXPECT_EQ(ListJson(std::vector<std::string>{"x", "y"}).dump(), R"(["x","y"])");
}

TEST(JsonFieldsTest, SampleRowsStartWithHostAndTime) {
  const db::TimePoint at = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1};
  nlohmann::ordered_json j = SampleRowJson(42, at);
  // Added after the helper returns, so it must come last in the exact text compared below.
  j["value"] = 1;
  EXPECT_EQ(j.dump(), R"({"host_id":42,"timestamp":"2024-03-01T00:00:00Z","value":1})");
  EXPECT_EQ(SampleRowJson(std::nullopt, at).dump(),
            R"({"host_id":null,"timestamp":"2024-03-01T00:00:00Z"})");
}

}  // namespace
}  // namespace keldra::app::metrics
