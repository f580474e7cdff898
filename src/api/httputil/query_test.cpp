#include "api/httputil/query.h"

#include <gtest/gtest.h>

namespace keldra::api::httputil {
namespace {

TEST(QueryTest, Hours) {
  struct Case {
    std::optional<std::string_view> in;
    double want;
  } cases[] = {{std::nullopt, 0.0833},
               {"", 0.0833},
               {"abc", 0.0833},
               {"0", 0.0833},
               {"-1", 0.0833},
               {"NaN", 0.0833},
               {"48", 24},
               {"0.5", 0.5},
               {"24", 24},
               {"1e1", 10},
               {"+2", 2},
               {"inf", 24}};
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(ParseHoursQuery(c.in), c.want) << c.in.value_or("(absent)");
}

TEST(QueryTest, HostID) {
  struct Case {
    std::optional<std::string_view> in;
    std::uint32_t want;
  } cases[] = {{std::nullopt, 0},           {"", 0},  {"x", 0},  {"-1", 0}, {"4294967296", 0},
               {"4294967295", 4294967295u}, {"7", 7}, {"7 ", 0}, {"+7", 0}};
  for (const Case& c : cases)
    EXPECT_EQ(ParseHostIdQuery(c.in), c.want) << c.in.value_or("(absent)");
}

}  // namespace
}  // namespace keldra::api::httputil
