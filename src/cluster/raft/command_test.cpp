/*
 * Pins the JSON that commands and submit results travel as, by comparing encoded text byte for
 * byte and decoding it again. The first two tests cover commands: the exact text with its left-out
 * members, then the input the decoder tolerates or rejects. The last two send a SubmitResult
 * through ToWire, the text form and FromWire, and check what survives of its error, including
 * whether a refusal is still recognised as one.
 */
#include "cluster/raft/command.h"

#include <gtest/gtest.h>

namespace keldra::cluster::raft {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Dereferences the parse result unchecked, so it suits only literals known to be well formed.
system_clock::time_point At(std::string_view text) { return *ParseTimestamp(text); }

TEST(CommandTest, WritesTheCompactFormWithItsOmissions) {
  struct Case {
    const char* name;
    Command cmd;
    const char* json;
  };
  const Case cases[] = {
      {"no origin, whole second",
       {.Type = 50, .Timestamp = At("2026-12-14T10:00:00Z"), .Payload = R"({"key":"k"})"},
       R"({"type":50,"ts":"2026-12-14T10:00:00Z","payload":"eyJrZXkiOiJrIn0="})"},
      {"origin texts without an index, 100 ms",
       {.Type = 10,
        .OriginClusterID = "site-1",
        .OriginNodeID = "n1",
        .Timestamp = At("2026-12-14T10:00:00.1Z")},
       R"({"type":10,"origin_cluster_id":"site-1","origin_node_id":"n1","ts":"2026-12-14T10:00:00.1Z"})"},
      {"full origin, nanoseconds",
       {.Type = 61,
        .OriginClusterID = "c",
        .OriginNodeID = "n",
        .OriginIndex = 42,
        .Timestamp = At("2026-12-14T10:00:00.000000001Z"),
        .Payload = "x"},
       R"({"type":61,"origin_cluster_id":"c","origin_node_id":"n","origin_index":42,"ts":"2026-12-14T10:00:00.000000001Z","payload":"eA=="})"},
      {"zero time", {.Type = 1}, R"({"type":1,"ts":"0001-01-01T00:00:00Z"})"},
  };
  // Decoding starts from the expected literal and not from the encoder's output, so matching
  // mistakes in the two directions cannot cancel out. The "zero time" case also shows that a
  // default Timestamp is written as year 1 and reads back equal to the default.
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeCommand(c.cmd), c.json) << c.name;
    auto back = DecodeCommand(c.json);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->Type, c.cmd.Type) << c.name;
    EXPECT_EQ(back->OriginClusterID, c.cmd.OriginClusterID) << c.name;
    EXPECT_EQ(back->OriginIndex, c.cmd.OriginIndex) << c.name;
    EXPECT_EQ(back->Timestamp, c.cmd.Timestamp) << c.name;
    EXPECT_EQ(back->Payload, c.cmd.Payload) << c.name;
  }
}

TEST(CommandTest, ReadsLeniently) {
  auto c =
      DecodeCommand(R"({"type":7,"payload":null,"extra":[1,2],"ts":"2026-12-14T11:00:00+01:00"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Type, 7);
  EXPECT_TRUE(c->Payload.empty());
  // 11:00 at an offset of +01:00 is the instant 10:00 UTC, so the offset must be applied and not
  // dropped.
  EXPECT_EQ(c->Timestamp, At("2026-12-14T10:00:00Z"));

  // The length 11 is passed explicitly because the first byte is NUL: built from the bare literal,
  // the string would be empty and the round trip would prove nothing.
  std::string binary("\x00\xff\x10 {\"a\":1}", 11);
  auto round = DecodeCommand(EncodeCommand({.Type = 2, .Payload = binary}));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->Payload, binary);

  for (const char* bad : {"", "null", "[]", R"({"type":70000})", R"({"type":"x"})",
                          R"({"payload":"not base64!"})", R"({"ts":"yesterday"})"}) {
    EXPECT_FALSE(DecodeCommand(bad)) << bad;
  }
}

TEST(CommandTest, SubmitResultsTravelAsText) {
  SubmitResult r{.Index = 7, .Applied = true, .Err = Error("x")};
  std::string wire = EncodeSubmitResultWire(ToWire(r));
  EXPECT_EQ(wire, R"({"index":7,"applied":true,"err":"x"})");
  auto back = FromWire(*DecodeSubmitResultWire(wire));
  EXPECT_EQ(back.Index, 7u);
  EXPECT_TRUE(back.Applied);
  ASSERT_TRUE(back.Err);
  EXPECT_EQ(back.Err->Message(), "x");

  std::string clean = EncodeSubmitResultWire(ToWire({.Index = 3}));
  EXPECT_EQ(clean, R"({"index":3,"applied":false})");
  // With no "err" member in the text, the decoded result must hold no error at all, not one with
  // an empty message.
  EXPECT_FALSE(FromWire(*DecodeSubmitResultWire(clean)).Err);
}

// A refusal keeps its type across the trip, and its text for nodes that do not know the member.
TEST(CommandTest, RefusalsTravelAsRefusals) {
  SubmitResult r{.Index = 9, .Applied = true, .Err = Refused("rule: a is taken", "a is taken")};
  ASSERT_EQ(RefusalOf(Wrap("submit", *r.Err)), "a is taken") << "wrapping keeps the reason";
  std::string wire = EncodeSubmitResultWire(ToWire(r));
  EXPECT_EQ(wire, R"({"index":9,"applied":true,"err":"rule: a is taken","refusal":"a is taken"})");
  auto back = FromWire(*DecodeSubmitResultWire(wire));
  ASSERT_TRUE(back.Err);
  // Both texts must survive separately: Message() gives the full "rule: a is taken", while
  // RefusalOf gives only the reason "a is taken".
  EXPECT_TRUE(back.Err->Is(kErrRefused));
  EXPECT_EQ(back.Err->Message(), "rule: a is taken");
  EXPECT_EQ(RefusalOf(*back.Err), "a is taken");

  // The reply of an older leader has no refusal member: its error stays a plain one, even when
  // its text reads like a refusal.
  auto older = FromWire(*DecodeSubmitResultWire(R"({"index":9,"applied":true,"err":"rule: a"})"));
  ASSERT_TRUE(older.Err);
  EXPECT_FALSE(older.Err->Is(kErrRefused));
  EXPECT_FALSE(RefusalOf(*older.Err));
  EXPECT_FALSE(RefusalOf(Error("raft: refused by the appliers")));
}

}  // namespace
}  // namespace keldra::cluster::raft
