#include "metrics/kind/json_fields.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/timefmt.h"

namespace keldra::metrics::kind {
namespace {

TEST(JsonFieldsTest, MissingOrNullMembersKeepPlainValuesAndEmptyOptionalOnes) {
  const nlohmann::json j = {{"a", 7}, {"n", nullptr}, {"list", {1, 2}}};
  int a = 1, n = 2, missing = 3;
  GetMember(j, "a", a);
  GetMember(j, "n", n);
  GetMember(j, "missing", missing);
  EXPECT_EQ(a, 7);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(missing, 3);

  std::optional<double> opt = 1.5;
  GetOptionalMember(j, "n", opt);
  EXPECT_FALSE(opt.has_value());
  std::optional<std::vector<int>> list;
  GetOptionalMember(j, "list", list);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<int>{1, 2}));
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
  j["value"] = 1;
  EXPECT_EQ(j.dump(), R"({"host_id":42,"timestamp":"2024-03-01T00:00:00Z","value":1})");
  EXPECT_EQ(SampleRowJson(std::nullopt, at).dump(),
            R"({"host_id":null,"timestamp":"2024-03-01T00:00:00Z"})");
}

TEST(JsonFieldsTest, RowsWrittenDirectlyReadLikeTheirJsonValues) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  const db::TimePoint day = std::chrono::sys_days{std::chrono::year{2024} / 2 / 29};
  const db::TimePoint times[] = {
      day,
      day + microseconds(1),
      day + microseconds(123'450),
      day + nanoseconds(999'999'999),
      day + std::chrono::hours(23) + std::chrono::minutes(59) + std::chrono::seconds(59),
      db::TimePoint{},                                           // 1970
      std::chrono::sys_days{std::chrono::year{1000} / 1 / 1},    // first fast year
      std::chrono::sys_days{std::chrono::year{9999} / 12 / 31},  // last fast year
      std::chrono::sys_days{std::chrono::year{999} / 12 / 31},   // general path
      std::chrono::sys_days{std::chrono::year{1969} / 12 / 31} + microseconds(5),  // before 1970
  };
  for (const db::TimePoint t : times) {
    std::string direct;
    AppendTime(direct, t);
    EXPECT_EQ(direct, nlohmann::ordered_json(FormatRFC3339(t)).dump());
  }

  const double numbers[] = {0.0,
                            -0.0,
                            1.0,
                            35.0,
                            0.1,
                            1.0 / 3,
                            1e-5,
                            1.5e-7,
                            123.456,
                            1e15,
                            1e16,
                            1.5e21,
                            -2.25,
                            4.9e-324,
                            1e308,
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()};
  for (double v : numbers) {
    std::string direct;
    AppendValue(direct, v);
    EXPECT_EQ(direct, nlohmann::ordered_json(v).dump()) << v;
  }
  for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{42}, ~std::uint64_t{0}}) {
    std::string direct;
    AppendValue(direct, v);
    EXPECT_EQ(direct, nlohmann::ordered_json(v).dump());
  }
  for (std::string_view text : {"eth0", "we\"ird\\\n\x01", "caf\xc3\xa9", "bad\xff"}) {
    std::string direct;
    AppendValue(direct, text);
    EXPECT_EQ(direct, nlohmann::ordered_json(text).dump(
                          -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }

  for (std::optional<std::uint64_t> host :
       {std::optional<std::uint64_t>(7), std::optional<std::uint64_t>()}) {
    std::string direct;
    OpenSampleRow(direct, host, day);
    AppendMember(direct, "value", 2.5);
    direct += '}';
    nlohmann::ordered_json j = SampleRowJson(host, day);
    j["value"] = 2.5;
    EXPECT_EQ(direct, j.dump());
  }
}

}  // namespace
}  // namespace keldra::metrics::kind
