/*
 * Pins the limits of the JSON measure at their edges, then checks that body binding applies them.
 * The first tests call CheckJSONShape and LooksLikeJSONContainer on raw text, with tiny limits and
 * with the server's own. The last goes through BindJSON, so it fails if the measure is no longer
 * wired in or its message changes.
 */
#include "lib/http/json_shape.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "lib/http/binding.h"

namespace keldra::http {
namespace {

std::string Nested(std::size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JSONShapeTest, CountsDepthAndValuesOnTheRawText) {
  // Low enough to count by hand. Three members make 1 object + 3 keys + 3 numbers = 7 values,
  // which just fits; a fourth member makes 9. The seven-number array has 8, since the array itself
  // counts.
  const JSONShapeLimits small{3, 7};
  struct Case {
    std::string name;
    std::string text;
    JSONShape want;
  };
  const Case cases[] = {
      {"flat object", R"({"a":1,"b":"x"})", JSONShape::kFits},
      {"three levels", "[[[]]]", JSONShape::kFits},
      {"four levels", "[[[[]]]]", JSONShape::kTooDeep},
      {"objects count as levels", R"({"a":{"b":{"c":{}}}})", JSONShape::kTooDeep},
      {"closed levels do not add up", "[[[]]],[[[]]]", JSONShape::kFits},
      // Brackets inside strings are text, escaped quotes included.
      {"brackets in a string", R"(["[[[[{{{{\"[[[["])", JSONShape::kFits},
      {"keys and values both count", R"({"a":1,"b":2,"c":3})", JSONShape::kFits},
      {"seven values", R"({"a":1,"b":2,"c":3,"d":4})", JSONShape::kTooManyValues},
      {"a number is one value however long", "[123456789, true, null]", JSONShape::kFits},
      {"many scalars", "[1,2,3,4,5,6,7]", JSONShape::kTooManyValues},
      {"unclosed text is counted as far as it goes", "[[[", JSONShape::kFits},
      {"stray closers never go below zero", "]]]][[[[", JSONShape::kTooDeep},
      {"empty", "", JSONShape::kFits},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckJSONShape(c.text, small), c.want) << c.name;
  }
}

TEST(JSONShapeTest, TheServerLimitsTakeRealDocumentsAndRefuseAMegabyteOfBrackets) {
  // Never closed, so the refusal must come from the 33rd bracket and not from reaching the end of
  // the text.
  const std::string megabyte_nested(1 << 20, '[');
  EXPECT_EQ(CheckJSONShape(megabyte_nested, kOpenRouteJSONLimits), JSONShape::kTooDeep);
  EXPECT_EQ(CheckJSONShape(megabyte_nested, kSignedInJSONLimits), JSONShape::kTooDeep);
  EXPECT_EQ(CheckJSONShape(Nested(kMaxJSONDepth), kOpenRouteJSONLimits), JSONShape::kFits);
  EXPECT_EQ(CheckJSONShape(Nested(kMaxJSONDepth + 1, '{', '}'), kSignedInJSONLimits),
            JSONShape::kTooDeep);

  // A megabyte of empty objects in one flat array: nothing deep, but far too many values for a
  // route anyone may call, and still fine for a signed-in one.
  std::string flat = "[";
  while (flat.size() < (1 << 20)) flat += "{},";
  // The last object takes no comma, so the text stays valid JSON. The loop adds 349,525 objects;
  // with this one and the outer array that is 349,527 values, between the open limit of 10,000 and
  // the signed-in one of 1,000,000.
  flat += "{}]";
  EXPECT_EQ(CheckJSONShape(flat, kOpenRouteJSONLimits), JSONShape::kTooManyValues);
  EXPECT_EQ(CheckJSONShape(flat, kSignedInJSONLimits), JSONShape::kFits);

  EXPECT_EQ(CheckJSONShape(R"({"email":"a@b.example","password":"x"})", kOpenRouteJSONLimits),
            JSONShape::kFits);
}

TEST(JSONShapeTest, OnlyArraysAndObjectsLookNestable) {
  EXPECT_TRUE(LooksLikeJSONContainer(" \r\n\t{"));
  EXPECT_TRUE(LooksLikeJSONContainer("[1]"));
  EXPECT_TRUE(LooksLikeJSONContainer("\xEF\xBB\xBF [[["));
  EXPECT_FALSE(LooksLikeJSONContainer("\"[[[\""));
  EXPECT_FALSE(LooksLikeJSONContainer("name: [x]"));
  EXPECT_FALSE(LooksLikeJSONContainer("   "));
}

TEST(JSONShapeTest, BindingRefusesADeepBodyBeforeParsing) {
  Request req;
  // The enclosing object is a level too: 1 + 37 = 38, past the limit of 32.
  req.body = R"({"a":)" + Nested(kMaxJSONDepth + 5) + "}";
  auto bound = BindJSON(req, Rules());
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().message, "JSON nested too deeply");

  // Exactly at the limit: 1 + 31 = 32 levels still bind.
  req.body = R"({"a":)" + Nested(kMaxJSONDepth - 1) + "}";
  EXPECT_TRUE(BindJSON(req, Rules()).has_value());
}

}  // namespace
}  // namespace keldra::http
