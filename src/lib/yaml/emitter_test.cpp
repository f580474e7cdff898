/*
 * Checks the writer from two sides: exact bytes for layout, and a round trip through yaml-cpp for
 * meaning. The round trips build a Node tree, emit it, load the result and compare it with the
 * input, so a wrong quoting decision shows up as a changed text, an extra key or a wrong tag. The
 * last test compares the writer with itself, joining members from EmitMember and expecting the
 * output of Emit.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "lib/yaml/emitter.h"

namespace keldra::yaml {
namespace {

// The keys are set out of alphabetical order, zeta before alpha, so any sorting would show.
TEST(EmitterTest, BlockLayoutInTheOrderGiven) {
  Node doc = Node::Map();
  Node inner = Node::Map();
  inner.Set("rule", Node::Text("Host(`a.example`)"));
  inner.Set("entryPoints", Node::Texts({"web", "websecure"}));
  inner.Set("priority", Node::Int(10));
  inner.Set("tls", Node::Map());
  inner.Set("empty", Node::Seq());
  Node servers = Node::Seq();
  // Set returns a reference to the temporary, and Push takes its argument by value, so the node is
  // copied before the temporary is gone.
  servers.Push(Node::Map().Set("url", Node::Text("http://10.0.0.1:80")));
  servers.Push(
      Node::Map().Set("url", Node::Text("http://[fd00::1]:80")).Set("x", Node::Bool(true)));
  inner.Set("servers", std::move(servers));
  doc.Set("zeta", std::move(inner));
  doc.Set("alpha", Node::Text("plain"));
  EXPECT_EQ(*Emit(doc),
            "zeta:\n"
            "  rule: Host(`a.example`)\n"
            "  entryPoints:\n"
            "  - web\n"
            "  - websecure\n"
            "  priority: 10\n"
            "  tls: {}\n"
            "  empty: []\n"
            "  servers:\n"
            "  - url: http://10.0.0.1:80\n"
            "  - url: http://[fd00::1]:80\n"
            "    x: true\n"
            "alpha: plain\n");
  EXPECT_EQ(*Emit(Node::Map()), "{}\n");
  // Set accepts the second "a"; the refusal comes from Emit.
  EXPECT_FALSE(Emit(Node::Map().Set("a", Node::Int(1)).Set("a", Node::Int(2))))
      << "a key named twice is refused";
}

// Whatever a text holds, it reads back as exactly that text, stays one scalar, adds no key, and
// is quoted where a reader would otherwise take it for something else than a string.
TEST(EmitterTest, EveryTextReadsBackAsItselfAndNothingMore) {
  // `quoted` says which form is expected, so needless quotes fail the test just as missing ones
  // do.
  struct Case {
    std::string text;
    bool quoted;
  };
  // The unquoted cases hold characters that matter only in other places: backticks and braces
  // inside a text, colons with no blank after them, a backslash and a quote in the middle.
  const std::vector<Case> cases = {
      {"plain", false},
      {"Host(`a.example`) && PathPrefix(`/api`)", false},
      {"10.0.0.0/8", false},
      {"^https?://[^/]+(/.*)?$", false},
      {"https://example.org${1}", false},
      {"bücher.example", false},
      {"", true},
      {"true", true},
      {"No", true},
      {"y", true},
      {"null", true},
      {"~", true},
      {"123", true},
      {"-1.5e3", true},
      {"0x1F", true},
      {"1:20", true},
      {".inf", true},
      {"2026-12-15", true},
      {"a: b", true},
      {"a #comment", true},
      {"ends:", true},
      {"- item", true},
      {"*alias", true},
      {"&anchor", true},
      {"!tag", true},
      {"{a: 1}", true},
      {"[1]", true},
      {"'single'", true},
      {"\"double\"", true},
      {"`back`", true},
      {"%TAG", true},
      {"@at", true},
      {" lead", true},
      {"trail ", true},
      {"line\nbreak", true},
      {"x\n  injected: key", true},
      {"evil\"\ninjected: true", true},
      {"back\\slash\"quote", false},
      {"tab\there", true},
      {"cr\rlf", true},
      {std::string("nul\0byte", 8), true},
      {"bell\x07", true},
      {"nel\xC2\x85", true},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", true},
      {"bom\xEF\xBB\xBF", true},
      {"del\x7F", true},
  };
  Node doc = Node::Map();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    doc.Set("k" + std::to_string(i), Node::Text(cases[i].text));
  }
  // The same texts as keys.
  Node keys = Node::Map();
  // The number stored under each key is its index in `cases`, which lets the loop at the end check
  // that key and value still belong together.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    keys.Set(cases[i].text, Node::Int(static_cast<std::int64_t>(i)));
  }
  doc.Set("keys", std::move(keys));
  auto text = Emit(doc);
  ASSERT_TRUE(text) << text.error().Message();
  YAML::Node back = YAML::Load(*text);
  ASSERT_TRUE(back.IsMap());
  // One more than the cases, for "keys". A text such as "x\n  injected: key" that broke out of its
  // scalar would raise this count or fail to load.
  EXPECT_EQ(back.size(), cases.size() + 1) << *text;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    YAML::Node v = back["k" + std::to_string(i)];
    // A null or a collection would fail here, before the conversion to a string could hide it.
    ASSERT_TRUE(v.IsScalar()) << i;
    EXPECT_EQ(v.as<std::string>(), cases[i].text) << i << " in\n" << *text;
    // yaml-cpp gives a quoted scalar the tag "!" and an untagged plain one "?", so the tag tells
    // which form was written.
    EXPECT_EQ(v.Tag() == "!", cases[i].quoted)
        << cases[i].text << " written as " << Scalar(cases[i].text);
  }
  ASSERT_EQ(back["keys"].size(), cases.size());
  std::size_t i = 0;
  // Walks the mapping in document order instead of looking keys up, so the order is tested along
  // with the texts.
  for (const auto& kv : back["keys"]) {
    EXPECT_EQ(kv.first.as<std::string>(), cases[i].text) << i;
    EXPECT_EQ(kv.second.as<std::size_t>(), i);
    ++i;
  }
}

TEST(EmitterTest, InvalidUtf8BecomesTheReplacementCharacter) {
  // The literal is split because "\xFFb" would be read as one longer hex escape.
  EXPECT_EQ(Scalar("a\xFF"
                   "b"),
            "\"a\\uFFFDb\"");
  // Each of the two bytes is replaced on its own, hence two replacement characters.
  YAML::Node back = YAML::Load(*Emit(Node::Map().Set("v", Node::Text("a\xC0\xAF"))));
  EXPECT_EQ(back["v"].as<std::string>(), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A long plain value is folded at single blanks past column 80, two blanks deeper than its key,
// and reads back unchanged; blanks that are not single, or that stand before an indicator, are
// never a fold point.
TEST(EmitterTest, LongPlainValuesFoldAndReadBackUnchanged) {
  // Twelve terms joined by " || " give more than 300 characters, enough for several folds. The
  // blank before "||" is no fold point and the one after it is, so continuation lines begin with
  // "Host(".
  std::string rule;
  for (int i = 0; i < 12; i++) {
    if (i > 0) rule += " || ";
    rule += "Host(`host-" + std::to_string(i) + ".example.org`)";
  }
  // The line is past the fold column from the first blank on. The double blanks and the blanks
  // before '-' and '?' are passed over, which leaves the one before "dash" as the fold.
  std::string spaced = std::string(90, 'x') + "  two  blanks - dash ?q a";
  Node doc = Node::Map();
  Node obj = Node::Map();
  obj.Set("rule", Node::Text(rule));
  obj.Set("spaced", Node::Text(spaced));
  // The same text as a list item starts in another column, after "- " and not after "rule: ".
  obj.Set("list", Node::Texts({rule}));
  doc.Set("kd-abc", std::move(obj));
  auto text = *Emit(doc);
  std::size_t lines = 0;
  for (std::size_t pos = 0; (pos = text.find('\n', pos)) != std::string::npos; ++pos) ++lines;
  // Without folding there would be five lines: the outer key, two values, the list's key and its
  // item.
  EXPECT_GT(lines, 6u) << text;
  // Four blanks: the key stands at 2 and continuation lines go two deeper.
  EXPECT_NE(text.find("\n    Host(`host-"), std::string::npos) << text;
  EXPECT_NE(text.find("  rule: Host(`host-0.example.org`) || Host("), std::string::npos) << text;
  YAML::Node back = YAML::Load(text);
  EXPECT_EQ(back["kd-abc"]["rule"].as<std::string>(), rule);
  EXPECT_EQ(back["kd-abc"]["spaced"].as<std::string>(), spaced);
  EXPECT_EQ(back["kd-abc"]["list"][0].as<std::string>(), rule);
  // A line ending right after the x's would mean a fold at the double blank.
  EXPECT_EQ(text.find(std::string(90, 'x') + "\n"), std::string::npos) << text;
}

// A document put together from members written apart at their depth is the document written
// whole, folding of long values included (the fold depends on the column a value starts in).
TEST(EmitterTest, MembersWrittenApartMakeTheWholeDocument) {
  std::string rule;
  for (int i = 0; i < 8; i++) rule += (i > 0 ? " || " : "") + std::string("Host(`h.example`)");
  // Covers each way a value can follow its key: a folded text, a short text, an empty mapping and
  // a list. The tag "1:20" and the item "yes" need quotes, so quoting has to agree as well.
  auto object = [&](std::string_view tag) {
    return Node::Map()
        .Set("rule", Node::Text(rule))
        .Set("tag", Node::Text(tag))
        .Set("tls", Node::Map())
        .Set("entryPoints", Node::Texts({"web", "yes"}));
  };
  Node kind = Node::Map();
  kind.Set("kd-a", object("a"));
  kind.Set("kd-b", object("1:20"));
  Node doc = Node::Map().Set("http", Node::Map().Set("routers", std::move(kind)));
  // The two outer keys are written by hand, which puts the members at indentation 4, the value
  // passed to EmitMember below.
  std::string apart = "http:\n  routers:\n";
  for (const auto& [key, value] : doc.members()[0].second.members()[0].second.members()) {
    auto member = EmitMember(key, value, 4);
    ASSERT_TRUE(member);
    apart += *member;
  }
  EXPECT_EQ(apart, *Emit(doc));
  EXPECT_EQ(*EmitMember("k", Node::Map(), 2), "  k: {}\n");
  // The duplicate sits inside the value, so EmitMember finds it itself; only the mapping around
  // the member is left to the caller.
  EXPECT_FALSE(EmitMember("k", Node::Map().Set("a", Node::Int(1)).Set("a", Node::Int(2)), 0));
}

}  // namespace
}  // namespace keldra::yaml
