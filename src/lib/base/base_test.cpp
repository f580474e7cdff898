/*
 * Exercises the base library: errors and results, contexts, durations, strings, paths, timestamps,
 * atomic files and local addresses. Most tests run a table of cases through one loop and name the
 * failing case in the message; ASSERT guards values that later lines dereference, while EXPECT
 * lets the remaining checks run. The file tests each work in a temporary directory of their own.
 * The namespaces reopened further down still lean on the chrono literals brought in at the top, so
 * a test moved to another file needs its own using directive.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/atomic_file.h"
#include "lib/base/context.h"
#include "lib/base/duration.h"
#include "lib/base/path.h"
#include "lib/base/result.h"
#include "lib/base/strings.h"
#include "testing/temp_dir.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;

const Sentinel kErrThing{"thing not found"};
const Sentinel kErrOther{"thing not found"};  // same text, different identity

TEST(ErrorTest, WrapKeepsSentinelAndPrefixesMessage) {
  Error inner = kErrThing;
  Error outer = Wrap("failed to load", Wrap("read row", inner));
  EXPECT_EQ(outer.Message(), "failed to load: read row: thing not found");
  EXPECT_TRUE(outer.Is(kErrThing));
  EXPECT_FALSE(outer.Is(kErrOther)) << "sentinels compare by identity, not by text";
  // Cause is one layer down, not the root: it has lost only the outermost prefix and still carries
  // "read row".
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "read row: thing not found");
  // An error built from the same words has no link to the sentinel, so code must test with Is and
  // not compare messages.
  EXPECT_FALSE(Error("thing not found").Is(kErrThing));
}

TEST(ErrorTest, WrapAsAddsSentinelOverCause) {
  // Unlike Wrap, WrapAs does not join the messages: the result reads "other", not "other: code 7",
  // and the cause's text is reached only through Cause.
  Error e = WrapAs(kErrOther, "other", Error::Format("code {}", 7));
  EXPECT_TRUE(e.Is(kErrOther));
  EXPECT_EQ(e.Message(), "other");
  EXPECT_EQ(e.Cause()->Message(), "code 7");
}

TEST(ErrorTest, DetailsTravelWithTheErrorThroughWrapping) {
  struct Holder {
    int id;
  };
  // The detail sits on the middle layer and is looked up from the outer one, so the search has to
  // walk down the causes. Asking for int finds nothing, although Holder has an int inside.
  Error e = Wrap("apply", WrapAs(kErrThing, "held", Error("held")).WithDetail(Holder{7}));
  ASSERT_NE(e.Detail<Holder>(), nullptr);
  EXPECT_EQ(e.Detail<Holder>()->id, 7);
  EXPECT_EQ(e.Detail<int>(), nullptr) << "found by type only";
  EXPECT_EQ(Error("plain").Detail<Holder>(), nullptr);
  Error copy = e;
  EXPECT_EQ(copy.Detail<Holder>()->id, 7);
}

TEST(ResultTest, FailCarriesError) {
  auto f = []() -> Result<int> { return Failf("bad {}", "input"); };
  auto r = f();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "bad input");
  Status ok = Ok();
  EXPECT_TRUE(ok);
}

TEST(ContextTest, CancelReachesChildrenAndWaiters) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_FALSE(child.Done());
  // Both limits are an hour, so WaitFor can return true in good time only because the parent's
  // cancel reached the child. The thread may begin waiting before or after that cancel, and either
  // order must pass.
  std::thread waiter([&] { EXPECT_TRUE(child.WaitFor(1h)); });
  cancel_parent();
  // The lambda holds child by reference, so the thread must be finished before the test's locals
  // go away.
  waiter.join();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().error().Is(kErrCanceled));
  // A child made from a cancelled parent starts cancelled.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, DeadlineEndsContextWithoutCancel) {
  // The canceler is kept in a name although it is never called: dropping it would cancel the
  // context, and the deadline would no longer be what ends it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.WaitFor(1h));
  EXPECT_TRUE(ctx.Err().error().Is(kErrDeadlineExceeded));
  // A child cannot outlive its parent's deadline.
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
  // The child asks for an hour from now but gets no more than the parent's deadline, which has
  // already passed here.
  EXPECT_LE(*child.Deadline(), *ctx.Deadline());
}

// WaitFor answers whether the context ended: false means that the time ran out first and the
// context is still live.
TEST(ContextTest, WaitForReturnsFalseWhenTimeRunsOut) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(1ms));
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, CancelerCancelsWhenDropped) {
  Context ctx = Context::Background();
  {
    auto pair = WithCancel(Context::Background());
    // The copy outlives the block while the pair, and the canceler in it, does not; the copy must
    // still see the cancellation.
    ctx = pair.first;
  }
  EXPECT_TRUE(ctx.Done());
}

TEST(ContextTest, ManyShortChildrenOfLongParentDoNotAccumulate) {
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 10000; ++i) {
    // Each canceler dies at the end of its turn, so all 10000 children are already finished when
    // the parent is cancelled.
    auto [child, c] = WithTimeout(parent, 1s);
  }
  // Nothing to assert on the internals; cancelling must still be quick and reach nothing stale.
  cancel();
  EXPECT_TRUE(parent.Done());
}

TEST(DurationTest, ParsesDurationText) {
  struct Case {
    const char* text;
    std::int64_t nanos;
  } cases[] = {
      {"0", 0},
      {"90s", 90'000'000'000},
      {"1m30s", 90'000'000'000},
      {"2.5s", 2'500'000'000},
      {"500ms", 500'000'000},
      {"-3s", -3'000'000'000},
      {"+1h", 3'600'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"10us", 10'000},
      {"10\xC2\xB5s", 10'000},
      {".5s", 500'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
  };
  // The longest case adds up as 3600 + 120 + 3 = 3723 seconds, then 4 ms, 5 us and 6 ns, which
  // gives 3'723'004'005'006. A sign may lead, and a fraction may start with its point, as in
  // ".5s".
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.nanos) << c.text;
  }
}

TEST(DurationTest, RejectsMalformedText) {
  // A bare number needs a unit, so "5" fails even though "0" is accepted. "3000000h" is well
  // formed but too long: 64-bit signed nanoseconds end a little above 2562047 hours.
  for (const char* text : {"", "5", "abc", "1x", "s", ".s", "1..5s", "-", "3 s", " 3s",
                           "9999999999999999999h", "3000000h"}) {
    EXPECT_FALSE(ParseDuration(text)) << text;
  }
}

TEST(DurationTest, FormatsLargestUnitsFirst) {
  using namespace std::chrono_literals;
  // From a minute up, the smaller units are written even when zero, as in "20m0s" and "26h0m1s";
  // under a second a single unit is used.
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {{0s, "0s"},         {5s, "5s"},       {90s, "1m30s"},       {20min, "20m0s"},
               {90min, "1h30m0s"}, {1500ms, "1.5s"}, {250ms, "250ms"},     {10us, "10\xC2\xB5s"},
               {7ns, "7ns"},       {-3s, "-3s"},     {26h + 1s, "26h0m1s"}};
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    // The text must also parse back to the very same duration, so a change to the formatter has to
    // stay within what ParseDuration accepts.
    EXPECT_EQ(*ParseDuration(c.text), c.d) << c.text;
  }
}

TEST(StringsTest, SplitListTrimsAndDropsEmpty) {
  // The pieces are " /a", " /b", "" and " "; the last two are empty once trimmed and drop out.
  // Split, checked below, keeps its empty middle piece.
  EXPECT_EQ(strings::SplitList(" /a: /b:: ", ":"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(strings::SplitList("", ",").empty());
  EXPECT_EQ(strings::Split("a::b", ":").size(), 3u);
}

TEST(StringsTest, TrimsLowersAndFindsLineBreaks) {
  struct Case {
    std::string_view text;
    std::string lower_trimmed;
    bool line_break;
  };
  // Only the ends are trimmed, so a break inside the text stays. HasLineBreak looks at the raw
  // text, which is why " X\r\n" has a break though its trimmed form is just "x". Bytes outside
  // ASCII pass unchanged while the T between them is lowered.
  for (const auto& c :
       {Case{"", "", false}, Case{"  HTTPS\t", "https", false}, Case{"Ab Cd", "ab cd", false},
        Case{" X\r\n", "x", true}, Case{"a\nb", "a\nb", true}, Case{"a\rb", "a\rb", true},
        Case{"\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9", false}}) {
    SCOPED_TRACE(strings::Quoted(c.text));
    EXPECT_EQ(strings::LowerTrimmed(c.text), c.lower_trimmed);
    EXPECT_EQ(strings::HasLineBreak(c.text), c.line_break);
  }
}

TEST(PathTest, JoinCleans) {
  EXPECT_EQ(path::Join("/data/", "stats.db"), "/data/stats.db");
  // The "." vanishes and "x/.." cancels out, leaving "data/stats.db".
  EXPECT_EQ(path::Join("data", "./x/../stats.db"), "data/stats.db");
  EXPECT_EQ(path::Join("/", ".dockerenv"), "/.dockerenv");
  // Nothing lies above the root, so ".." is dropped there; in the relative path below, the leading
  // ".." has nothing to cancel and must stay.
  EXPECT_EQ(path::Join("/", "../etc"), "/etc");
  EXPECT_EQ(path::Clean(""), ".");
  EXPECT_EQ(path::Clean("../a/.."), "..");
}

}  // namespace
}  // namespace keldra

#include "lib/base/timefmt.h"

namespace keldra {
namespace {

TEST(TimeFormatTest, FormatsAndParsesRFC3339) {
  using std::chrono::system_clock;
  // This is 20436 whole days and 49600 seconds after the epoch, and 49600 seconds is 13:46:40.
  auto base = system_clock::time_point(std::chrono::seconds(1'765'720'000));
  struct Case {
    std::chrono::nanoseconds after;
    const char* text;
  } cases[] = {
      {0ns, "2025-12-14T13:46:40Z"},
      {100ms, "2025-12-14T13:46:40.1Z"},
      {123456789ns, "2025-12-14T13:46:40.123456789Z"},
      {1us, "2025-12-14T13:46:40.000001Z"},
  };
  for (const Case& c : cases) {
    // A system_clock with ticks coarser than a nanosecond would lose digits in this cast, and the
    // nine-digit case would then fail.
    auto t = base + std::chrono::duration_cast<system_clock::duration>(c.after);
    EXPECT_EQ(FormatRFC3339(t), c.text);
    auto back = ParseRFC3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, t);
  }
  // An offset is subtracted to reach UTC: 15:46:40 less two hours is the base time.
  EXPECT_EQ(*ParseRFC3339("2025-12-14T15:46:40+02:00"), base);
  // Refused in turn: no text, no time, no zone, an offset without its colon, a day February does
  // not have, and a point with no digits after it.
  for (const char* bad : {"", "2025-12-14", "2025-12-14T13:46:40", "2025-12-14T13:46:40+0200",
                          "2025-02-30T00:00:00Z", "2025-12-14T13:46:40.Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace keldra

namespace keldra {
namespace {

TEST(AtomicFileTest, ReplacesWithExactModeAndNeverWritesThroughAPlantedLink) {
  testing::TempDir dir;
  std::string path = dir.Join("state.json");
  std::string victim = dir.WriteFile("victim", "untouched");
  // The link takes the temporary's own name, so a writer that opened it without removing it first
  // would overwrite the victim.
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  // This umask would turn 0644 into 0600, so the mode check below passes only if the mode is set
  // apart from the creation.
  mode_t old = ::umask(077);
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0644));
  ::umask(old);
  EXPECT_EQ(testing::ReadFile(path), "one");
  EXPECT_EQ(testing::ReadFile(victim), "untouched");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The second write shows that the mode comes from the call and is not inherited from the file
  // being replaced.
  ASSERT_TRUE(WriteFileAtomic(path, "two", 0600));
  EXPECT_EQ(testing::ReadFile(path), "two");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // Missing parent directories are not created; the write fails.
  EXPECT_FALSE(WriteFileAtomic(dir.Join("missing/dir/file"), "x", 0600));
}

// A text given in pieces is the file the pieces make in their order, however many there are (a
// call takes a few hundred) and whatever their sizes, empty ones among them.
TEST(AtomicFileTest, PiecesMakeTheFileInTheirOrder) {
  testing::TempDir dir;
  const std::string path = dir.Join("pieces");
  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) {
    // Multiples of 7 and of 13 come out empty. That leaves 791 pieces with text, and with the big
    // one below 792, so batches of at most 256 need four calls or more.
    many.push_back(i % 7 == 0 ? std::string()
                              : std::string(static_cast<std::size_t>(i % 13), 'a' + i % 26));
  }
  many.push_back(std::string(3 << 20, 'z'));
  many.push_back("");
  // The first two cases hold no bytes at all, yet must still leave an empty file behind.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"", ""}, {"one"}, {"", "a", "", "bc", ""}, many};
  for (const auto& pieces : cases) {
    std::vector<std::string_view> views(pieces.begin(), pieces.end());
    std::string want;
    for (const std::string& p : pieces) want += p;
    ASSERT_TRUE(WriteFileAtomic(path, views, 0644)) << pieces.size() << " pieces";
    EXPECT_EQ(testing::ReadFile(path), want) << pieces.size() << " pieces";
  }
}

// A file compared with pieces as it is read: a differing byte anywhere, one more or one less, or
// a name that is not a regular file means it does not hold them.
TEST(AtomicFileTest, ARegularFileHoldsExactlyThePiecesOrNot) {
  testing::TempDir dir;
  std::string text(200'000, 'x');
  // The letters scattered through the run of x make a comparison at the wrong offset fail; in
  // plain x every stretch would look alike.
  for (std::size_t i = 0; i < text.size(); i += 97) text[i] = static_cast<char>('a' + i % 26);
  const std::string path = dir.WriteFile("file", text);
  const std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  auto split = [](std::string_view t) {
    // Pieces of uneven sizes, one of them empty, crossing the reads' boundaries.
    std::vector<std::string> out;
    // The step moves at by the old n before n grows, so the sizes run 1, 4, 13, 40 and on without
    // a gap.
    for (std::size_t at = 0, n = 1; at < t.size(); at += n, n = n * 3 + 1) {
      out.emplace_back(t.substr(at, n));
      if (out.size() == 3) out.emplace_back();
    }
    return out;
  };
  std::string late = text;
  // The size stays the same, so only the bytes can tell. With reads of 64 KiB this one falls in
  // the third of four, which proves that the cursor is carried across reads.
  late[150'000] ^= 1;
  // The shortened and lengthened texts differ in size alone, which is enough to refuse them before
  // reading. The missing name and the directory are paired with no text, so that an absent file is
  // not taken for an empty one.
  struct Case {
    std::string path, text;
    bool holds;
  } cases[] = {{path, text, true},
               {path, text.substr(1), false},
               {path, text + "x", false},
               {path, late, false},
               {path, text.substr(0, text.size() - 1) + "?", false},
               {link, text, false},
               {dir.Join("none"), "", false},
               {dir.Path(), "", false}};
  for (const Case& c : cases) {
    const std::vector<std::string> pieces = split(c.text);
    const std::vector<std::string_view> views(pieces.begin(), pieces.end());
    EXPECT_EQ(RegularFileHolds(c.path, views), c.holds) << c.path << " " << c.text.size();
  }
}

TEST(AtomicFileTest, ReadsOnlyARegularFileWithinItsLimit) {
  testing::TempDir dir;
  const std::string plain = dir.WriteFile("plain", "12345");
  const std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(plain.c_str(), link.c_str()), 0);
  const std::string fifo = dir.Join("fifo");
  // No one ever writes to this fifo, so a blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The limit is inclusive: five bytes pass with a limit of 5 and are refused with 4, never cut
  // short.
  struct Case {
    std::string path;
    std::size_t limit;
    const char* want;  // the bytes read, or nullptr for a refusal
  } cases[] = {{plain, 5, "12345"}, {plain, 4, nullptr},       {link, 64, nullptr},
               {fifo, 64, nullptr}, {dir.Path(), 64, nullptr}, {dir.Join("none"), 64, nullptr}};
  for (const Case& c : cases) {
    auto got = ReadRegularFile(c.path, c.limit);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.path << " limit " << c.limit;
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace keldra

#include "lib/base/ipaddr.h"

namespace keldra {
namespace {

// A holder drops what it made from an address only on evidence that the machine gave it up.
TEST(HeldLocallyTest, KnowsTheMachinesOwnAddressesAndDropsNothingOnAGuess) {
  // True covers two answers, an address the machine has and a text that cannot be judged; false is
  // left for a well-formed address that it lacks.
  struct {
    std::string ip;
    bool held;
  } cases[] = {
      {"127.0.0.1", true},         // every machine's loopback
      {"::ffff:127.0.0.1", true},  // as a dual-stack socket names it
      {"192.0.2.77", false},       // documentation range: on no machine here
      {"2001:db8::77", false},
      {"not an address", true},  // nothing to judge by
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(HeldLocally(c.ip), c.held) << c.ip;
}

}  // namespace
}  // namespace keldra
