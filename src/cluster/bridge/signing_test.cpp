/*
 * Pins the signed text with fixed digests, then tries verification and gzip handling at their
 * edges. Verification tests take the time from a FakeClock that must stand still between signing
 * and checking, since the window is tested to the nanosecond. The gzip tests feed the output of
 * Gzip back whole, damaged or oversized, and compare both the result and the kind of failure.
 */
#include "cluster/bridge/signing.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <string>

#include "testing/fake_clock.h"

namespace keldra::cluster::bridge {
namespace {

using namespace std::chrono_literals;

// Converts the clock the same way VerifyWithSkew does, so a timestamp taken here is at distance
// zero from the verifier's now.
std::int64_t NowNs(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch())
      .count();
}

// Fixed digests catch a change of the signed text that sign-then-verify tests would miss, because
// there both sides would change together.
TEST(BridgeSign, MatchesIndependentlyComputedDigests) {
  // Digests computed with `openssl dgst -sha256 -hmac` over the documented signed text.
  EXPECT_EQ(Sign("s3cret", 1'700'000'000'000'000'000, "c1", R"({"a":1})"),
            "2c34dfdd4bfbe2fe47fbde0f12753811ced26c1d7b82840de2992ab138959d43");
  // A negative timestamp with an empty id and body still has every separator: the signed text is
  // "-5:0::".
  EXPECT_EQ(Sign("k", -5, "", ""),
            "13af995bbdfee12e911b9695bdc0ec5200c7924e4d5052919cb1d70cea1d1dd3");
}

// Changes one input at a time against the same base, so each inequality points at the input that
// went unsigned.
TEST(BridgeSign, BindsEveryInput) {
  const std::string base = Sign("secret", 42, "alpha", "body");
  EXPECT_NE(Sign("secret2", 42, "alpha", "body"), base);
  EXPECT_NE(Sign("secret", 43, "alpha", "body"), base);
  EXPECT_NE(Sign("secret", 42, "beta", "body"), base);
  EXPECT_NE(Sign("secret", 42, "alpha", "body!"), base);
  // Without the length prefix these two would sign the same text "42:a:b:c".
  EXPECT_NE(Sign("secret", 42, "a:b", "c"), Sign("secret", 42, "a", "b:c"));
}

TEST(BridgeVerify, ChecksInOrder) {
  testing::FakeClock clock;
  const std::int64_t now = NowNs(clock);
  const std::string sig = Sign("secret", now, "c1", "body");
  struct Case {
    const char* name;
    std::string secret, signature;
    std::int64_t ts;
    std::string cluster, body;
    // A pointer, so that null can mean success and each failure can be matched by identity instead
    // of by message text.
    const Sentinel* want;  // null: accepted
  };
  const std::int64_t window = std::chrono::nanoseconds(kStandardSkew).count();
  // Several rows break more than one rule on purpose, and the expected error shows which check
  // runs first. The stale row is a single nanosecond outside the window, and the short signature
  // lacks one of its 64 hex digits.
  const Case cases[] = {
      {"valid", "secret", sig, now, "c1", "body", nullptr},
      // No secret wins over everything else, even a missing signature.
      {"no secret", "", "", now, "c1", "body", &kErrSecretNotConfigured},
      {"no signature, stale", "secret", "", now - 2 * window, "c1", "body", &kErrMissingSignature},
      {"stale wins over mismatch", "secret", "00", now - window - 1, "c1", "body", &kErrClockSkew},
      {"other cluster", "secret", sig, now, "c2", "body", &kErrSignatureMismatch},
      {"other body", "secret", sig, now, "c1", "body ", &kErrSignatureMismatch},
      {"other secret", "secret2", sig, now, "c1", "body", &kErrSignatureMismatch},
      {"short signature", "secret", sig.substr(0, 63), now, "c1", "body", &kErrSignatureMismatch},
      {"upper-case hex", "secret",
       [&] {
         // Signatures are compared as text, so the same digest in upper case is a mismatch.
         std::string s = sig;
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }(),
       now, "c1", "body", &kErrSignatureMismatch},
  };
  for (const auto& c : cases) {
    auto st = Verify(c.secret, c.signature, c.ts, c.cluster, c.body, clock);
    if (c.want == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on an accepted status.
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_TRUE(st.error().Is(*c.want)) << c.name << ": " << st.error().Message();
    }
  }
}

TEST(BridgeVerify, WindowIsInclusiveBothWays) {
  testing::FakeClock clock;
  const std::int64_t now = NowNs(clock);
  const std::int64_t window = std::chrono::nanoseconds(kStandardSkew).count();
  struct Case {
    std::int64_t ts;
    bool ok;
  };
  // The two extreme timestamps lie so far from now that a signed subtraction could overflow; they
  // must be refused as skew like the others.
  const Case cases[] = {
      {now - window, true},      {now + window, true}, {now - window - 1, false},
      {now + window + 1, false}, {INT64_MIN, false},   {INT64_MAX, false},
  };
  for (const auto& c : cases) {
    // Each timestamp gets a matching signature, so only the window can refuse it.
    auto st = Verify("secret", Sign("secret", c.ts, "c", "b"), c.ts, "c", "b", clock);
    EXPECT_EQ(st.has_value(), c.ok) << c.ts - now;
    if (!c.ok) {
      EXPECT_TRUE(st.error().Is(kErrClockSkew));
    }
  }
  // A narrower window, as a caller may pass.
  auto narrow = VerifyWithSkew("secret", Sign("secret", now - 2'000, "c", "b"), now - 2'000, "c",
                               "b", 1us, clock);
  ASSERT_FALSE(narrow.has_value());
  EXPECT_TRUE(narrow.error().Is(kErrClockSkew));
}

TEST(BridgeVerify, SignatureCoversTheBytesOnTheWire) {
  testing::FakeClock clock;
  const std::int64_t now = NowNs(clock);
  const std::string plain = R"({"host":"a"})";
  auto [compressed, ok] = Gzip(plain);
  ASSERT_TRUE(ok);
  // A signature made over the plain text does not fit the compressed body, which fixes the order:
  // Gzip first, then Sign.
  EXPECT_FALSE(Verify("s", Sign("s", now, "c", plain), now, "c", compressed, clock).has_value());
  EXPECT_TRUE(Verify("s", Sign("s", now, "c", compressed), now, "c", compressed, clock));
}

TEST(BridgeGzip, RoundTripsAndHonoursOnlyExactGzip) {
  std::string body(100'000, 'x');
  // Every seventh byte becomes a varying letter, so misplaced or lost output would show, while the
  // body still compresses well.
  for (std::size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
  auto [compressed, ok] = Gzip(body);
  ASSERT_TRUE(ok);
  EXPECT_LT(compressed.size(), body.size());
  auto back = Gunzip("gzip", compressed);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, body);

  // Any other spelling returns the gzip bytes untouched and reports success, not an error.
  for (const char* encoding : {"", "GZIP", "Gzip", "gzip, identity", "identity", "x-gzip"}) {
    auto same = Gunzip(encoding, compressed);
    ASSERT_TRUE(same.has_value()) << encoding;
    EXPECT_EQ(*same, compressed) << encoding;
  }
  // Even an empty body compresses to a complete stream with header and trailer, unlike the
  // zero-length input refused in the next test.
  auto empty = Gzip("");
  ASSERT_TRUE(empty.second);
  EXPECT_EQ(Gunzip("gzip", empty.first).value(), "");
}

TEST(BridgeGzip, RefusesDamagedStreams) {
  auto [compressed, ok] = Gzip(std::string(5'000, 'q') + "tail");
  ASSERT_TRUE(ok);
  std::string flipped = compressed;
  // A flipped byte may still decode to something; the checksum in the gzip trailer then catches
  // it.
  flipped[flipped.size() / 2] ^= 0x5a;
  const std::string cases[] = {
      "not gzip at all",
      compressed.substr(0, compressed.size() / 2),  // truncated
      flipped,
      "",
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Gunzip("gzip", c).has_value()) << c.size();
  }
}

TEST(BridgeGzip, BoundsTheInflatedSize) {
  // 80 MiB of zeros compress to a few tens of kilobytes.
  auto [bomb, ok] = Gzip(std::string(80u << 20, '\0'));
  ASSERT_TRUE(ok);
  // Makes sure the input really is small, so the limits below are reached by inflating and not by
  // the size of the input.
  ASSERT_LT(bomb.size(), 1u << 20);
  // 80 MiB is cut to 64 MiB, and Gunzip still reports success; only what decodes the result can
  // notice.
  auto cut = Gunzip("gzip", bomb);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->size(), kMaxInflatedBytes);

  auto limited = GunzipLimited("gzip", bomb, 1u << 20);
  ASSERT_FALSE(limited.has_value());
  EXPECT_TRUE(limited.error().Is(kErrInflatedTooLarge));
  // At the limit exactly it still passes.
  auto [exact, ok2] = Gzip(std::string(1u << 20, 'z'));
  ASSERT_TRUE(ok2);
  EXPECT_EQ(GunzipLimited("gzip", exact, 1u << 20).value().size(), 1u << 20);
  // The limit applies to inflating only: five plain bytes pass a limit of one.
  EXPECT_EQ(GunzipLimited("identity", "plain", 1).value(), "plain");
}

}  // namespace
}  // namespace keldra::cluster::bridge
