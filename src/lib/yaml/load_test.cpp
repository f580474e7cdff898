/*
 * Feeds short YAML texts to Load and checks both the tree it returns and the texts it refuses. The
 * first test walks a parsed tree by key and index and compares its weight. The second runs a table
 * of refused texts under the default limits, then moves each limit by one around a small document
 * that just fits.
 */
#include "lib/yaml/load.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace keldra::yaml {
namespace {

TEST(LoadTest, ReadsTheTreeWithPlainnessAndLines) {
  auto doc = Load("a: 1\nb: 'x'\nlist:\n  - ~\n  - [p, q]\n");
  ASSERT_TRUE(doc) << doc.error().Message();
  const Value& root = **doc;
  ASSERT_TRUE(root.IsMap());
  ASSERT_EQ(root.members.size(), 3u);
  const Value* a = root.Member("a");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->IsScalar());
  EXPECT_EQ(a->scalar, "1");
  EXPECT_TRUE(a->plain);
  EXPECT_EQ(a->line, 1);
  EXPECT_FALSE(root.Member("b")->plain) << "a quoted scalar is text whatever it spells";
  const Value* list = root.Member("list");
  ASSERT_TRUE(list->IsSeq());
  EXPECT_TRUE(list->items[0]->IsNull());
  EXPECT_EQ(list->items[1]->items.size(), 2u);
  EXPECT_EQ(root.Member("missing"), nullptr);
  EXPECT_EQ(root.weight, 11u) << "3 keys, 3 values, 2 list items, 2 in the inner list, the root";

  auto empty = Load("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->IsNull());
}

// Aliases share what they name: a document that would expand past the budget is refused from
// its counts, without expanding it.
TEST(LoadTest, BoundsAreCheckedBeforeTheTreeGrows) {
  // Each line holds ten aliases of the line before, so weights grow about tenfold: a weighs 11, b
  // 1 + 10 * 11 = 111, and f would weigh 1111111, past the default 200000.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += fmt::format("{}: &{} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n", c,
                        c, fmt::arg("p", prev));
    prev = c;
  }
  // A hundred open brackets pass the default max_depth of 64.
  std::string deep(100, '[');
  deep += std::string(100, ']');
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"alias bomb", bomb, "too many values"},
      {"deep flow nesting", deep, "nests too deep"},
      {"duplicate key", "a: 1\nb: 2\na: 3\n", "line 3: mapping key a already defined"},
      {"duplicate nested key", "x:\n  k: 1\n  k: 2\n", "mapping key k already defined"},
      {"latin-1 byte", "name: caf\xe9\n", "line 1: text is not valid UTF-8"},
      {"latin-1 key", "caf\xe9: 1\n", "not valid UTF-8"},
      {"not YAML", "a: [1, 2\n", ""},
  };
  for (const Case& c : cases) {
    auto doc = Load(c.text);
    ASSERT_FALSE(doc) << c.name;
    // An empty want is found at position 0 of any message, so that case checks only that Load
    // fails.
    EXPECT_NE(doc.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << doc.error().Message();
  }

  // The root, two keys, the list under a (3) and the list under b (1 + 2 * 3 = 7) make 1 + 2 + 3 +
  // 7 = 13, exactly the limit.
  auto small = Load("a: &a [x, y]\nb: [*a, *a]\n", Limits{.max_nodes = 13, .max_depth = 3});
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ((*small)->weight, 13u) << "each alias counts what it names";
  EXPECT_FALSE(Load("a: &a [x, y]\nb: [*a, *a]\n", Limits{.max_nodes = 12, .max_depth = 3}));
  EXPECT_FALSE(Load("a: &a [x, y]\nb: [*a, *a]\n", Limits{.max_nodes = 100, .max_depth = 2}))
      << "an alias nests as deep as what it names";
}

}  // namespace
}  // namespace keldra::yaml
