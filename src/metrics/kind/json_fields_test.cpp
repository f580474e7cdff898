/*
 * Checks the JSON forms of lists and of a sample row, and the table derived from the same row
 * type. FieldRow's field table drives both the JSON and the columns, so the second test catches
 * the two drifting apart.
 */
#include "metrics/kind/json_fields.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/record/json.h"
#include "metrics/kind/sample_table.h"

namespace keldra::metrics::kind {
namespace {

// The two optional cases differ only in whether a list is present: no list gives null, a present
// but empty one gives [].
TEST(JsonFieldsTest, AbsentListsAreNullAndEmptyListsAreArrays) {
  EXPECT_TRUE(ListOrNull(std::optional<std::vector<int>>()).is_null());
  EXPECT_EQ(ListOrNull(std::optional<std::vector<int>>(std::vector<int>{})).dump(), "[]");
  EXPECT_EQ(ListJson(std::vector<std::string>{"x", "y"}).dump(), R"(["x","y"])");
}

struct FieldRow {
  std::optional<std::uint64_t> HostID;
  db::TimePoint Timestamp;
  double Value = 0;
};

// SampleKey comes first in the tuple because its order sets both the JSON member order and the
// column order that the test below expects.
constexpr auto Fields(record::Of<FieldRow>) {
  return std::tuple_cat(SampleKey<FieldRow>(), std::tuple{record::F("value", &FieldRow::Value)});
}

TEST(SampleTableTest, RowsStartWithHostAndTimeInJsonAndInTheTable) {
  const db::TimePoint at = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1};
  // Runs once with a host and once without, as a missing host must still appear as an explicit
  // null member.
  for (auto host : {std::optional<std::uint64_t>(42), std::optional<std::uint64_t>()}) {
    FieldRow row{.HostID = host, .Timestamp = at, .Value = 2.5};
    std::string direct;
    record::AppendJson(direct, row);
    // The directly appended text must match the dumped tree byte for byte, member order included.
    EXPECT_EQ(direct, record::ToJson(row).dump());
    EXPECT_EQ(direct, host ? R"({"host_id":42,"timestamp":"2024-03-01T00:00:00Z","value":2.5})"
                           : R"({"host_id":null,"timestamp":"2024-03-01T00:00:00Z","value":2.5})");
  }

  db::Table t = SampleTable<FieldRow>("x_metrics", "idx_x_host_ts");
  ASSERT_EQ(t.columns.size(), 3u);
  EXPECT_EQ(t.columns[0].name, "host_id");
  EXPECT_FALSE(t.columns[0].not_null) << "rows of older databases carry no host";
  EXPECT_EQ(t.columns[1].name, "timestamp");
  EXPECT_EQ(t.columns[1].type, db::ColumnType::kTime);
  EXPECT_TRUE(t.columns[1].not_null);
  EXPECT_EQ(t.primary_key, (std::vector<std::string>{"host_id", "timestamp"}));
  // Two single-column indexes take their names from the table; the third keeps the name passed in.
  ASSERT_EQ(t.indexes.size(), 3u);
  EXPECT_EQ(t.indexes[0].name, "idx_x_metrics_host_id");
  EXPECT_EQ(t.indexes[1].name, "idx_x_metrics_timestamp");
  EXPECT_EQ(t.indexes[2].name, "idx_x_host_ts");
}

}  // namespace
}  // namespace keldra::metrics::kind
