/*
 * Runs records through one field table per type, and compares the JSON text, the JSON readings and
 * the database rows that come out of it. The JSON half pits the direct writers (the Append
 * functions) against nlohmann's dump(), then checks three ways of reading: converting, checked
 * with worded errors, and lenient. The storage half writes Sample rows through SOCI and through
 * kept statements and reads them back on the dialects the fixture is run for. TrickyRecords()
 * feeds both halves, but storage tests first pass its records through Storable() or the same
 * replacements, and expect what Stored() says survives a table. Storage tests count on an empty
 * table whose ids start at 1.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/timefmt.h"
#include "lib/db/schema.h"
#include "lib/record/checked.h"
#include "lib/record/json.h"
#include "lib/record/kept.h"
#include "lib/record/lenient.h"
#include "lib/record/row.h"
#include "testing/db_fixture.h"

namespace keldra::record {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;
using Json = nlohmann::json;

// A midnight, so its text has no fraction (2024-02-29T00:00:00Z); tests add nanoseconds to it
// where they want one.
const TimePoint kLeapDay = std::chrono::sys_days{std::chrono::year{2024} / 2 / 29};
// The first and the last whole days a time point of nanoseconds holds: a day beyond them does
// not convert to one (the count overflows).
const TimePoint kFirstDay = std::chrono::sys_days{std::chrono::year{1677} / 9 / 22};
const TimePoint kLastDay = std::chrono::sys_days{std::chrono::year{2262} / 4 / 11};
// NaN is unequal to itself, so a record that holds it fails operator== even against its own copy.
// Tests that compare whole records replace it first.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The nested record: it appears alone in Sample::Main and as list elements in Sample::Parts.
struct Part {
  std::string Label;
  double Share = 0;
  bool operator==(const Part&) const = default;
};

// A zero share is left out, so a default Part is written as {"label":""}, which the expected texts
// below rely on.
constexpr auto Fields(Of<Part>) {
  return std::tuple{F("label", &Part::Label), F("share", &Part::Share, kOmitEmpty)};
}

// One member of every kind a record has, in JSON and in a table.
struct Sample {
  std::int64_t ID = 0;
  std::string Name;
  // One tricky record puts 2^64-1 here and Storable() leaves it alone, so the top of the unsigned
  // range has to survive the integer column as well as JSON.
  std::uint64_t Bytes = 0;
  int Count = 0;
  double Ratio = 0;
  bool Enabled = false;
  TimePoint At{};
  // Absent, this one vanishes from the JSON because its field is marked kOmitEmpty; Usage and
  // Owner are optional without the mark and show as null.
  std::optional<TimePoint> SeenAt;
  std::optional<double> Usage;
  std::optional<std::uint64_t> Owner;
  std::string Secret;  // stored, never shown
  std::string Note;
  std::vector<std::string> Tags;  // shown, never stored
  // Absent and present but empty are different values under operator==, and absent is written as
  // null.
  std::optional<std::vector<Part>> Parts;
  Part Main;
  // The map sorts its keys, so labels come out in key order whatever order they were given in: b
  // then a is written a, b.
  std::map<std::string, std::string> Labels;
  // Compares member by member with the usual rules of double: NaN never matches, and -0.0 equals
  // 0.0, so a lost sign shows in the text comparisons but not here.
  bool operator==(const Sample&) const = default;
};

// The order of this tuple is the order of JSON members and of table columns, and the column test
// addresses columns by position (0 is id, 11 is note). Moving or inserting a field changes the
// expected texts, the SQL and those indexes together.
constexpr auto Fields(Of<Sample>) {
  return std::tuple{
      F("id", &Sample::ID, kKey | kNotNull | kAutoIncrement),
      F("name", &Sample::Name, kNotNull | kInsertOnly),
      F("bytes", &Sample::Bytes),
      F("count", &Sample::Count, kOmitEmpty),
      F("ratio", &Sample::Ratio),
      F("enabled", &Sample::Enabled),
      F("at", &Sample::At),
      F("seen_at", &Sample::SeenAt, kOmitEmpty),
      F("usage", &Sample::Usage),
      F("owner", &Sample::Owner),
      ColumnOnly("secret", &Sample::Secret),
      F("note", &Sample::Note, kOmitEmpty),
      JsonOnly("tags", &Sample::Tags),
      JsonOnly("parts", &Sample::Parts),
      JsonOnly("main", &Sample::Main),
      JsonOnly("labels", &Sample::Labels, kOmitEmpty),
  };
}

// The replace handler turns bytes that are not UTF-8 into U+FFFD. With the default handler dump()
// would throw on the records that hold \xff or \xfe.
std::string Dumped(const Sample& s) {
  return ToJson(s).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// The direct way to the same text, without a JSON value in between.
std::string Appended(const Sample& s) {
  std::string out;
  AppendJson(out, s);
  return out;
}

// Records whose JSON is awkward to write by hand: numbers without a JSON form, the extremes of
// the integer types, text that needs escapes or is not UTF-8, times on both sides of the epoch
// and with fractions, absent optionals, empty and null lists.
std::vector<Sample> TrickyRecords() {
  std::vector<Sample> out;
  // All defaults: empty text, zero numbers and absent optionals, so the members marked kOmitEmpty
  // drop out.
  out.push_back(Sample{});
  // Owner is 0 here, a present zero that must not be confused with an absent owner. Note mixes a
  // quote, a backslash, control characters and DEL, while Tags and Labels hold bytes that are not
  // UTF-8.
  out.push_back(Sample{.ID = std::numeric_limits<std::int64_t>::min(),
                       .Name = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                       .Bytes = std::numeric_limits<std::uint64_t>::max(),
                       .Count = -7,
                       .Ratio = kNaN,
                       .Enabled = true,
                       .At = kLeapDay + nanoseconds(999'999'999),
                       .SeenAt = kLeapDay + microseconds(123'450),
                       .Usage = kInf,
                       .Owner = 0,
                       .Note = "we\"ird\\\n\t\x01\x7f",
                       .Tags = {"a", "", "b\xff"},
                       .Parts = std::vector<Part>{{.Label = "x", .Share = 0.1}, {}},
                       .Main = {.Label = "m", .Share = -2.25},
                       .Labels = {{"k", "v"}, {"a", "\xfe"}}});
  // Usage is negative zero, whose text keeps the sign, and Parts is an empty list rather than an
  // absent one.
  out.push_back(Sample{.ID = std::numeric_limits<std::int64_t>::max(),
                       .Name = "bad\xff\xfe",
                       .Ratio = 1e308,
                       .At = kFirstDay,
                       .Usage = -0.0,
                       .Parts = std::vector<Part>{}});
  // 4.9e-324 is the smallest positive double. The time lies before the epoch, at -86,399,999,995
  // microseconds: division by a day that rounds toward zero would give 1970-01-01, so the day has
  // to be rounded down.
  out.push_back(
      Sample{.Ratio = 4.9e-324,
             .At = std::chrono::sys_days{std::chrono::year{1969} / 12 / 31} + microseconds(5),
             .Usage = 1.0 / 3});
  // A signed 64-bit count of nanoseconds ends at 23:47:16.85 on that day, so 23:46 still fits and
  // one more minute and a half would overflow.
  out.push_back(
      Sample{.Ratio = -kInf, .At = kLastDay + std::chrono::hours(23) + std::chrono::minutes(46)});
  return out;
}

TEST(RecordJsonTest, AppendedTextIsTheDumpOfTheBuiltValue) {
  // Both writers must agree byte for byte, member order and replaced bytes included. Either one
  // can then stand in for the other.
  for (const Sample& s : TrickyRecords()) {
    EXPECT_EQ(Appended(s), Dumped(s));
  }
}

TEST(RecordJsonTest, MembersFollowTheTableInOrderAndPresence) {
  Sample s{.ID = 3, .Name = "n", .At = kLeapDay, .Tags = {"t"}};
  // count, seen_at, note and labels are empty and marked kOmitEmpty, so they are missing; bytes
  // and ratio are zero without the mark and stay. A whole double keeps its decimal point: 0.0.
  EXPECT_EQ(Dumped(s), R"({"id":3,"name":"n","bytes":0,"ratio":0.0,"enabled":false,)"
                       R"("at":"2024-02-29T00:00:00Z","usage":null,"owner":null,"tags":["t"],)"
                       R"("parts":null,"main":{"label":""}})")
      << "column-only members are never shown; empty ones marked so are left out";
  // The same record with the marked members filled: they must turn up at their places in the field
  // table, not at the end of the object.
  s.Count = 2;
  s.SeenAt = kLeapDay;
  s.Note = "x";
  s.Labels = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(Dumped(s),
            R"({"id":3,"name":"n","bytes":0,"count":2,"ratio":0.0,"enabled":false,)"
            R"("at":"2024-02-29T00:00:00Z","seen_at":"2024-02-29T00:00:00Z","usage":null,)"
            R"("owner":null,"note":"x","tags":["t"],"parts":null,"main":{"label":""},)"
            R"("labels":{"a":"1","b":"2"}})");
}

TEST(RecordJsonTest, ReadingBackGivesTheRecord) {
  for (Sample s : TrickyRecords()) {
    s.Secret.clear();  // not in JSON
    // JSON has no form for these: they come back as null, and null reads as "keep".
    bool non_finite = !std::isfinite(s.Ratio);
    // The reader keeps what the target holds when it meets null, and the target below is a fresh
    // Sample, so the value to expect is its default of 0.
    if (non_finite) s.Ratio = 0;
    // An optional does not keep its value on null but becomes absent, unlike Ratio above.
    if (s.Usage && !std::isfinite(*s.Usage)) s.Usage.reset();
    const std::string text = Dumped(s);
    // The second and third records hold invalid bytes and stop here; the default record, the one
    // before the epoch and the one at the last day go on to be compared.
    if (text.find("\xef\xbf\xbd") != std::string::npos) continue;  // replaced bytes do not return
    Sample back;
    FromJson(Json::parse(text), back);
    EXPECT_EQ(back, s) << text;
    // The same text through the JSON type that keeps member order: the reading must not depend on
    // which of the two types it is given.
    Sample ordered;
    FromJson(OrderedJson::parse(text), ordered);
    EXPECT_EQ(ordered, s) << text;
  }
}

// A machine never seen alive keeps the zero time, which is no moment to show.
struct Sighting {
  TimePoint LastSeen{};
};

// The codec is named for this one field and replaces the one its type would get, so other
// TimePoint members are not affected.
constexpr auto Fields(Of<Sighting>) {
  return std::tuple{F<TimeOrNever>("last_seen", &Sighting::LastSeen)};
}

TEST(RecordJsonTest, AZeroTimeThatMeansNeverIsNullAndReadsBackAsZero) {
  // Checks that both writers agree before handing back the text, so the expectations below cover
  // the pair.
  auto text = [](const Sighting& s) {
    std::string appended;
    AppendJson(appended, s);
    EXPECT_EQ(appended, ToJson(s).dump());
    return appended;
  };
  EXPECT_EQ(text(Sighting{}), R"({"last_seen":null})");
  EXPECT_EQ(text(Sighting{.LastSeen = kLeapDay}), R"({"last_seen":"2024-02-29T00:00:00Z"})");
  // Starts from a real time so that null has to clear it; a start at zero would pass even if null
  // meant keep, as it does for an ordinary member.
  Sighting back{.LastSeen = kLeapDay};
  FromJson(Json::parse(R"({"last_seen":null})"), back);
  EXPECT_EQ(back.LastSeen, TimePoint{});
  FromJson(Json::parse(R"({"last_seen":"2024-02-29T00:00:00Z"})"), back);
  EXPECT_EQ(back.LastSeen, kLeapDay);
}

TEST(RecordJsonTest, AbsentMembersKeepValuesAndEmptyOptionalsWrongTypesThrow) {
  // Every member set here differs from its default, which tells a kept value from a reset one.
  Sample s{.Name = "kept", .SeenAt = kLeapDay, .Usage = 5, .Tags = {"kept"}};
  // Four cases in one text: name is null and keeps its value, usage is null and becomes absent,
  // seen_at is missing and becomes absent, and the unknown extra is passed over.
  FromJson(Json::parse(R"({"name":null,"usage":null,"extra":1})"), s);
  EXPECT_EQ(s.Name, "kept");
  EXPECT_EQ(s.Tags, std::vector<std::string>{"kept"});
  EXPECT_FALSE(s.Usage.has_value());
  EXPECT_FALSE(s.SeenAt.has_value()) << "absent optional members become absent";

  // This reading converts: 2.9 is cut to 2, and a null list element becomes a default Part instead
  // of being dropped, so the list keeps its length of two.
  FromJson(Json::parse(R"({"count":2.9,"parts":[null,{"label":"p"}]})"), s);
  EXPECT_EQ(s.Count, 2) << "numbers convert as nlohmann converts them";
  EXPECT_EQ(s.Parts, (std::vector<Part>{{}, {.Label = "p"}}));

  const char* wrong[] = {
      R"({"name":7})",        R"({"tags":"a"})",       R"({"tags":[1]})",
      R"({"enabled":"yes"})", R"({"at":"yesterday"})", R"({"parts":{"label":"p"}})",
  };
  // A fresh record for each text, so that nothing read from one can affect the next.
  for (const char* text : wrong) {
    Sample r;
    EXPECT_ANY_THROW(FromJson(Json::parse(text), r)) << text;
  }
  // The loop above already requires this text to throw; here the wording counts, which must begin
  // with the member's name.
  try {
    Sample r;
    FromJson(Json::parse(R"({"at":"yesterday"})"), r);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "at: invalid RFC 3339 time \"yesterday\"");
  }
}

// One member for each scalar kind. Small is narrower than the 64-bit integers JSON carries, which
// makes its range checks reachable with plain numbers.
struct Identity {
  std::string Name;
  std::int64_t Boot = 0;
  std::uint32_t Small = 0;
  double Load = 0;
  bool Up = false;
};

constexpr auto Fields(Of<Identity>) {
  return std::tuple{F("name", &Identity::Name), F("boot", &Identity::Boot),
                    F("small", &Identity::Small), F("load", &Identity::Load),
                    F("up", &Identity::Up)};
}

// Where the converting reader would turn 1.5 into 1, this one returns an error. Range is judged by
// the member's type: 4294967295 fits Small and 4294967296 does not, while 18446744073709551615 is
// refused for Boot instead of wrapping to -1. Null and absent members are accepted.
TEST(RecordJsonTest, CheckedReadingRefusesOtherTypesInsteadOfConverting) {
  struct Case {
    const char* text;
    const char* error;  // "" when it reads
  } cases[] = {
      {R"({})", ""},
      {R"({"name":null,"boot":null,"extra":[1]})", ""},
      {R"({"name":"n","boot":-5,"small":4294967295,"load":1,"up":true})", ""},
      {R"({"name":7})", R"(json member "name" is not a string)"},
      {R"({"boot":"12"})", R"(json member "boot" is not an integer)"},
      {R"({"boot":1.5})", R"(json member "boot" is not an integer)"},
      {R"({"boot":18446744073709551615})", R"(json member "boot" is out of range)"},
      {R"({"small":-1})", R"(json member "small" is out of range)"},
      {R"({"small":4294967296})", R"(json member "small" is out of range)"},
      {R"({"load":"1"})", R"(json member "load" is not a number)"},
      {R"({"up":1})", R"(json member "up" is not a boolean)"},
  };
  for (const Case& c : cases) {
    Identity id;
    auto st = Decode(Json::parse(c.text), id);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error) << c.text;
  }
  // The table above compares messages only, so this reads a full object and looks at the values
  // that arrive.
  Identity id;
  ASSERT_TRUE(Decode(Json::parse(R"({"name":"n","boot":-5,"small":7,"load":2,"up":true})"), id));
  EXPECT_EQ(id.Name, "n");
  EXPECT_EQ(id.Boot, -5);
  EXPECT_EQ(id.Small, 7u);
  EXPECT_EQ(id.Load, 2);
  EXPECT_TRUE(id.Up);
}

// The checked reading's refusal of `text` into a fresh record, or "" when it reads.
template <typename R>
std::string Refusal(const char* text) {
  // A new record for each call keeps the cases independent of each other.
  R r;
  auto st = ReadChecked(Json::parse(text), r);
  return st ? "" : st.error().Message();
}

// The checked reading of a whole record: members beyond text, booleans and numbers go through
// their codecs, and what a codec cannot read names the member in words, never the JSON
// library's.
TEST(RecordJsonTest, CheckedReadingNamesTheMemberOfListsRecordsAndTimes) {
  // A container of the wrong kind and a wrong value inside a right container get different
  // messages: "tags":"a" is not a list, while "tags":[1] holds a value of the wrong type. The
  // error names the outermost member, so a bad label inside parts is reported as parts.
  struct Case {
    const char* text;
    const char* error;  // "" when it reads
  } cases[] = {
      {R"({"tags":["a"],"parts":[{"label":"p"}],"main":{"label":"m"},"at":"2024-02-29T00:00:00Z",
          "seen_at":null,"labels":{"k":"v"}})",
       ""},
      {R"({"tags":"a"})", R"(json member "tags" is not a list)"},
      {R"({"tags":[1]})", R"(json member "tags" holds a value of the wrong type)"},
      {R"({"parts":{"label":"p"}})", R"(json member "parts" is not a list)"},
      {R"({"parts":[{"label":7}]})", R"(json member "parts" holds a value of the wrong type)"},
      {R"({"parts":[null,7]})", R"(json member "parts" holds a value of the wrong type)"},
      {R"({"main":[1]})", R"(json member "main" is not an object)"},
      {R"({"main":{"share":"x"}})", R"(json member "main" holds a value of the wrong type)"},
      {R"({"at":5})", R"(json member "at" is not a string)"},
      {R"({"seen_at":true})", R"(json member "seen_at" is not a string)"},
      {R"({"at":"yesterday"})", R"(at: invalid RFC 3339 time "yesterday")"},
      {R"({"labels":[1]})", R"(json member "labels" holds a value of the wrong type)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal<Sample>(c.text), c.error) << c.text;
  // An empty message proves only that the first case was accepted; its values are checked here.
  // cases[0] must therefore stay the text that reads.
  Sample r;
  ASSERT_TRUE(ReadChecked(Json::parse(cases[0].text), r));
  EXPECT_EQ(r.Tags, std::vector<std::string>{"a"});
  EXPECT_EQ(r.Parts, (std::vector<Part>{{.Label = "p"}}));
  EXPECT_EQ(r.Main.Label, "m");
  EXPECT_EQ(r.At, kLeapDay);
  EXPECT_EQ(r.Labels.at("k"), "v");
}

// An outside document read leniently: what can be read as the member's type is, everything
// else is left as it was, and nothing throws.
TEST(RecordJsonTest, LenientReadingTakesWhatReadsAndLeavesTheRest) {
  // All five values differ from the defaults, so a member that was reset instead of left alone is
  // caught.
  const Identity before{.Name = "old", .Boot = 3, .Small = 4, .Load = 5, .Up = true};
  // " +7 " is trimmed and loses its plus before it is parsed as 7. "12abc" parses 12 but does not
  // reach the end of the text, so Boot stays 3. 42.0 has no fractional part and becomes 42, while
  // 1.5 is left out. [1,2] is not an object and reads as one without members.
  struct Case {
    const char* text;
    Identity want;
  } cases[] = {
      {R"({})", before},
      {R"([1,2])", before},
      {R"({"name":null,"boot":null})", before},
      {R"({"name":7,"boot":"x","small":-1,"load":"","up":"yes"})", before},
      {R"({"name":"n","boot":"-12","small":" +7 ","load":"0.25","up":"false"})",
       {.Name = "n", .Boot = -12, .Small = 7, .Load = 0.25, .Up = false}},
      {R"({"boot":42.0,"small":4294967296,"load":2,"up":0})",
       {.Name = "old", .Boot = 42, .Small = 4, .Load = 2, .Up = false}},
      {R"({"boot":1.5,"small":4294967295,"up":"1"})",
       {.Name = "old", .Boot = 3, .Small = 4294967295u, .Load = 5, .Up = true}},
      {R"({"boot":"12abc","small":"4294967296","load":[1]})", before},
  };
  for (const Case& c : cases) {
    // Starts from the known values again, since an unreadable member shows itself by leaving them
    // in place.
    Identity id = before;
    ReadLenient(Json::parse(c.text), id);
    // Identity has no operator==, so members are compared one by one; a member added to it needs a
    // line here too.
    EXPECT_EQ(id.Name, c.want.Name) << c.text;
    EXPECT_EQ(id.Boot, c.want.Boot) << c.text;
    EXPECT_EQ(id.Small, c.want.Small) << c.text;
    EXPECT_EQ(id.Load, c.want.Load) << c.text;
    EXPECT_EQ(id.Up, c.want.Up) << c.text;
  }
}

TEST(RecordJsonTest, LenientReadingOfNestedRecordsListsAndOptionals) {
  // A bad element costs itself, not its list: 1 and null drop out of tags and 3 out of parts. The
  // same leniency applies inside the nested record, where share arrives as the text "0.5". For
  // owner the inner value cannot be read, so the optional stays absent rather than becoming 0.
  // Labels has no branch of its own in the lenient reader and goes through nlohmann's get_to as a
  // whole.
  Sample s = FromLenient<Sample>(Json::parse(R"({
      "name": "n", "at": "not a time", "seen_at": "2024-02-29T00:00:00Z", "usage": "1.5",
      "owner": "x", "tags": ["a", 1, null, "b"], "parts": [{"label": "p", "share": "0.5"}, 3],
      "main": "not an object", "labels": {"k": "v"}})"));
  EXPECT_EQ(s.Name, "n");
  EXPECT_EQ(s.At, TimePoint{});
  EXPECT_EQ(s.SeenAt, kLeapDay);
  EXPECT_EQ(s.Usage, 1.5);
  EXPECT_EQ(s.Owner, std::nullopt);
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(s.Parts.has_value());
  EXPECT_EQ(*s.Parts, (std::vector<Part>{{.Label = "p", .Share = 0.5}}));
  EXPECT_EQ(s.Main, Part{});
  EXPECT_EQ(s.Labels, (std::map<std::string, std::string>{{"k", "v"}}));

  // The type asked for decides what reads: "n" holds text, so it is "17" as a string and 17 as an
  // int. An object asked for as a string and true asked for as an int yield the fallback, since
  // whole numbers have no rule for booleans.
  const Json doc = Json::parse(R"({"a":"x","n":"17","m":{"b":1},"f":true})");
  EXPECT_EQ(LenientMember<std::string>(doc, "a"), "x");
  EXPECT_EQ(LenientMember<std::string>(doc, "n"), "17");
  EXPECT_EQ(LenientMember<std::string>(doc, "m", "none"), "none");
  EXPECT_EQ(LenientMember<int>(doc, "n"), 17);
  EXPECT_EQ(LenientMember<int>(doc, "f", -1), -1);
  // A document that is not an object gives the fallback before any lookup is tried.
  EXPECT_EQ(LenientMember<std::string>(Json::array(), "a", "none"), "none");
}

TEST(JsonTextTest, ValuesAreWrittenAsDumpWritesThem) {
  const TimePoint times[] = {
      kLeapDay,
      kLeapDay + microseconds(1),
      kLeapDay + microseconds(123'450),
      kLeapDay + nanoseconds(999'999'999),
      kLeapDay + std::chrono::hours(23) + std::chrono::minutes(59) + std::chrono::seconds(59),
      TimePoint{},
      std::chrono::sys_days{std::chrono::year{1678} / 1 / 1},
      kLastDay,
      kFirstDay,
      std::chrono::sys_days{std::chrono::year{1969} / 12 / 31} + microseconds(5),
      // Back to days seen before, after days of either kind: no day's text is left behind.
      kFirstDay + std::chrono::hours(1),
      kLeapDay + std::chrono::seconds(1),
      kLeapDay + std::chrono::days(1),
      kFirstDay,
  };
  // The order of the array is part of the test: repeated days come after other days, so text
  // carried over from an earlier call would show up here.
  for (const TimePoint t : times) {
    std::string direct;
    AppendTime(direct, t);
    // dump() of a string includes the quotes, so AppendTime has to write them as well.
    EXPECT_EQ(direct, OrderedJson(FormatRFC3339(t)).dump());
  }
  // Zero of both signs, a subnormal, values on both sides of exponent notation, and the three
  // non-finite values, which dump() writes as null.
  const double numbers[] = {0.0,  -0.0, 1.0,    35.0,  0.1,      1.0 / 3, 1e-5, 1.5e-7, 123.456,
                            1e15, 1e16, 1.5e21, -2.25, 4.9e-324, 1e308,   kNaN, kInf,   -kInf};
  for (double v : numbers) {
    std::string direct;
    AppendNumber(direct, v);
    EXPECT_EQ(direct, OrderedJson(v).dump()) << v;
  }
  // The smallest value has no positive counterpart in its type, so writing the digits of -v would
  // overflow.
  for (long long v : {0LL, -1LL, std::numeric_limits<long long>::min()}) {
    std::string direct;
    AppendInteger(direct, v);
    EXPECT_EQ(direct, OrderedJson(v).dump());
  }
  for (unsigned long long v : {0ULL, 42ULL, ~0ULL}) {
    std::string direct;
    AppendUnsigned(direct, v);
    EXPECT_EQ(direct, OrderedJson(v).dump());
  }
  // "\xc3" is a two-byte sequence cut short and "\xed\xa0\x80" encodes a surrogate; neither is
  // valid UTF-8, so both are replaced. DEL (\x7f) is written as it is, since JSON requires escapes
  // only below 0x20.
  for (std::string_view text : {"", "eth0", "a b~\x7f", "we\"ird\\\n\x01", "\x1f", "caf\xc3\xa9",
                                "bad\xff", "\xc3", "\xed\xa0\x80"}) {
    std::string direct;
    AppendString(direct, text);
    EXPECT_EQ(direct,
              OrderedJson(text).dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
  }
}

// Numbers with few decimal places (load averages, temperatures, rounded rates) are written
// without the general shortest-digits search; the text must still be dump()'s, digit for digit,
// also for values next to such decimals and for those too long or too large for the short way.
TEST(JsonTextTest, NumbersOfFewPlacesAreWrittenAsDumpWritesThem) {
  // ASSERT_EQ leaves just this lambda, so the loops below go on after a mismatch. The hexfloat
  // output tells apart neighbouring doubles whose decimal forms look alike.
  auto expect_dump = [](double v) {
    std::string direct;
    AppendNumber(direct, v);
    ASSERT_EQ(direct, OrderedJson(v).dump()) << std::hexfloat << v;
  };
  // Among these, 5e-5 is half of the fourth decimal place and 4.9e-5 lies just under it.
  // 4503599627370496.5 and 9007199254740993 are not representable and reach the writer already
  // rounded to ...496 and ...992, so the expected text is that of the rounded double.
  const double table[] = {12.34,
                          -12.34,
                          0.5,
                          0.25,
                          100.0,
                          1200.0,
                          1e-4,
                          -1e-4,
                          5e-5,
                          4.9e-5,
                          0.0001234,
                          0.1234,
                          123.4567,
                          12.34567,
                          99999.9999,
                          1e10,
                          99999999999.9999,
                          1e11,
                          1e11 + 0.5,
                          1e14,
                          123456789012.3456,
                          -0.1,
                          0.3,
                          2.675,
                          1.005,
                          7.0,
                          1024.0,
                          0.125,
                          1e15,
                          1e16,
                          4503599627370496.5,
                          -9007199254740993.0,
                          kNaN,
                          kInf,
                          -kInf,
                          0.0,
                          -0.0,
                          4.9e-324,
                          std::numeric_limits<double>::max()};
  for (double v : table) expect_dump(v);
  // Every decimal of up to four places in a range, its negative, and the doubles on either side
  // of it (which are not short decimals and must take the general search).
  for (long long n = 0; n <= 200'000; ++n) {
    for (double scale : {1.0, 10.0, 100.0, 1'000.0, 10'000.0}) {
      // Both operands are exact, so the division gives the double nearest the decimal, the same
      // one a literal would: 12345 / 1000 is 12.345.
      const double v = static_cast<double>(n) / scale;
      expect_dump(v);
      expect_dump(-v);
      // For v = 0 this stays 0, while the step upward below gives the smallest subnormal.
      expect_dump(std::nextafter(v, 0.0));
      expect_dump(std::nextafter(v, kInf));
    }
  }
  // Decimals far from zero, where the gaps between doubles are wide.
  for (long long n = 1; n < 1'000'000'000'000'000LL; n = n * 7 + 3) {
    // n runs 1, 10, 73, 514 and so on, and stays below 2^53, so its conversion to double is exact
    // and the quotient is again the double closest to the decimal.
    for (double scale : {1.0, 100.0, 10'000.0}) expect_dump(static_cast<double>(n) / scale);
  }
}

TEST(RecordColumnsTest, TableDescriptionAndStatementsFollowTheFields) {
  // tags, parts, main and labels are JSON only and must be missing here, while secret, absent from
  // the JSON, must be present.
  std::vector<std::string> names;
  for (const db::Column& c : Columns<Sample>()) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "bytes", "count", "ratio", "enabled",
                                             "at", "seen_at", "usage", "owner", "secret", "note"}));
  const auto columns = Columns<Sample>();
  EXPECT_EQ(columns[0].type, db::ColumnType::kInteger);
  EXPECT_TRUE(columns[0].not_null && columns[0].auto_increment);
  EXPECT_TRUE(columns[1].not_null);
  EXPECT_EQ(columns[2].type, db::ColumnType::kInteger);
  EXPECT_EQ(columns[4].type, db::ColumnType::kReal);
  EXPECT_EQ(columns[5].type, db::ColumnType::kBool);
  EXPECT_EQ(columns[6].type, db::ColumnType::kTime);
  EXPECT_EQ(columns[7].type, db::ColumnType::kTime);
  EXPECT_EQ(columns[8].type, db::ColumnType::kReal);
  EXPECT_EQ(columns[11].type, db::ColumnType::kText);
  // Columns may be NULL unless their field says kNotNull, which seen_at does not.
  EXPECT_FALSE(columns[7].not_null);
  EXPECT_EQ(PrimaryKey<Sample>(), std::vector<std::string>{"id"});
  EXPECT_EQ(SelectList<Sample>().substr(0, 16), "id, name, bytes,");
  // The first argument goes before the column and the second before its alias, so the columns of
  // joined tables can be told apart in one result.
  EXPECT_EQ(SelectList<Part>("t.", "p_"), "t.label AS p_label, t.share AS p_share");
  // id is missing from the whole statement because it is generated. name is inserted but not
  // updated, being both the conflict key and marked kInsertOnly.
  EXPECT_EQ(UpsertSQL<Sample>("s", {"name"}),
            R"(INSERT INTO "s" ("name","bytes","count","ratio","enabled","at","seen_at","usage",)"
            R"("owner","secret","note") VALUES (:name,:bytes,:count,:ratio,:enabled,:at,)"
            R"(:seen_at,:usage,:owner,:secret,:note) ON CONFLICT ("name") DO UPDATE SET )"
            R"("bytes" = excluded."bytes","count" = excluded."count","ratio" = )"
            R"(excluded."ratio","enabled" = excluded."enabled","at" = excluded."at",)"
            R"("seen_at" = excluded."seen_at","usage" = excluded."usage","owner" = )"
            R"(excluded."owner","secret" = excluded."secret","note" = excluded."note")");
}

class RecordStorageTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base may skip the test; its return does not end this method, so without the check the
    // migration would run anyway.
    if (IsSkipped()) return;
    // The unique index on name is what ON CONFLICT ("name") in the upserts refers to; without it
    // the database rejects those statements. It also means that no two stored records may share a
    // name.
    table_ =
        db::Table{.name = "samples",
                  .columns = Columns<Sample>(),
                  .primary_key = PrimaryKey<Sample>(),
                  .indexes = {{.name = "idx_samples_name", .columns = {"name"}, .unique = true}}};
    ASSERT_TRUE(db::AutoMigrate(Db(), table_));
  }

  std::vector<Sample> All() {
    auto rows = Db().With([&](db::Session& s) -> Result<std::vector<Sample>> {
      // Ordering by id gives back insertion order, which lets callers compare the result with a
      // list built while inserting.
      soci::rowset<soci::row> rows =
          (s.Sql().prepare << "SELECT " + SelectList<Sample>() + " FROM samples ORDER BY id");
      std::vector<Sample> out;
      for (const soci::row& r : rows) out.push_back(ReadRow<Sample>(r));
      return out;
    });
    // On failure this records the error and returns an empty list, so the caller goes on without
    // touching a missing value.
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? *rows : std::vector<Sample>{};
  }

  // What a record is once stored: what has no column is not kept, times to the microsecond.
  static Sample Stored(Sample s) {
    // Members without a column come back as their defaults, so the expectation has to have them at
    // their defaults too. A new JsonOnly member of Sample needs a line here.
    s.Tags.clear();
    s.Parts.reset();
    s.Main = {};
    s.Labels.clear();
    // A record at 999'999'999 nanoseconds past the second is expected back with its last three
    // digits gone.
    s.At = db::TruncateTime(s.At);
    if (s.SeenAt) s.SeenAt = db::TruncateTime(*s.SeenAt);
    return s;
  }

  // The n-th tricky record as both dialects store it: every value distinct from its
  // neighbours', so that a value bound to another column shows.
  static Sample Storable(Sample s, long long n) {
    // Three of the tricky records have an empty name and would break the unique index; numbering
    // fixes that and also removes names that are not UTF-8.
    s.Name = "n" + std::to_string(n);
    s.Secret = "s" + std::to_string(n);
    // Non-finite values are replaced by one that depends on n: the second record gets 1.0, the
    // fifth 2.5. NaN would also defeat the final comparison.
    if (std::isnan(s.Ratio) || std::isinf(s.Ratio)) s.Ratio = 0.5 * static_cast<double>(n);
    if (s.Usage && !std::isfinite(*s.Usage)) s.Usage = 2.5;
    return s;
  }

  db::Table table_;
};

TEST_P(RecordStorageTest, WhatIsInsertedReadsBackColumnForColumn) {
  std::vector<Sample> want;
  // The id the database is expected to hand out next; it also numbers the record's name and
  // secret.
  long long next = 1;
  for (Sample s : TrickyRecords()) {
    s = Storable(s, next);
    auto st = Db().With([&](db::Session& sess) -> Status {
      long long id = 0;
      // The flag leaves the id out of the bound values, in step with the column list of InsertSQL.
      // The generated id returns through the last argument and replaces the tricky one in s, which
      // may be the smallest 64-bit integer.
      Write(sess, InsertSQL<Sample>("samples") + " RETURNING id", s, kAutoIncrement, &id);
      s.ID = id;
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(s.ID, next++);
    want.push_back(Stored(s));
  }
  EXPECT_EQ(All(), want);
}

TEST_P(RecordStorageTest, UpsertUpdatesAllButKeysAndInsertOnlyColumns) {
  Sample s{.ID = 7, .Name = "a", .Bytes = 1, .At = kLeapDay, .Owner = 3, .Note = "first"};
  // With 0 as the flags to leave out, the statement includes the id, so the row gets 7 as given.
  // The Write below passes no flags either: statement and bound values must leave out the same
  // fields.
  const std::string insert = InsertSQL<Sample>("samples", 0);
  ASSERT_TRUE(Db().With([&](db::Session& sess) -> Status {
    Write(sess, insert, s);
    return Ok();
  }));
  // Same name, other id: the conflict is found through name, and 99 must not reach the row. Owner
  // and Note are empty here, so their old values 3 and "first" have to go.
  Sample changed{.ID = 99, .Name = "a", .Bytes = 2, .Enabled = true, .At = kLeapDay, .Usage = 1};
  const std::string upsert = UpsertSQL<Sample>("samples", {"name"});
  ASSERT_TRUE(Db().With([&](db::Session& sess) -> Status {
    Write(sess, upsert, changed, kAutoIncrement);
    return Ok();
  }));
  changed.ID = 7;  // the key stays, the rest follows the new values (NULLs included)
  EXPECT_EQ(All(), std::vector<Sample>{Stored(changed)});

  // With false as the last argument a conflict changes nothing: the old record s is written again,
  // and the row must still equal changed.
  const std::string nothing = UpsertSQL<Sample>("samples", {"name"}, false);
  ASSERT_TRUE(Db().With([&](db::Session& sess) -> Status {
    Write(sess, nothing, s, kAutoIncrement);
    return Ok();
  }));
  EXPECT_EQ(All(), std::vector<Sample>{Stored(changed)}) << "DO NOTHING keeps the row";

  // An update by a key of the caller's: the statement's own value is bound besides the record's.
  Sample again{.ID = 5, .Name = "ignored", .Count = 9, .At = kLeapDay, .SeenAt = kLeapDay};
  // soci::use binds a reference, so the key has to live until the statement has run.
  std::string key = "a";
  const std::string update = UpdateSQL<Sample>("samples", "name = :key");
  auto changed_rows = Db().With([&](db::Session& sess) -> Result<long long> {
    // The update sets neither the generated nor the insert-only columns, so the same fields are
    // left out of the binding: id 5 and the name "ignored" never reach the database. The named key
    // is bound next to the record's values.
    return Write(sess, update, again, kAutoIncrement | kInsertOnly, nullptr, soci::use(key, "key"));
  });
  ASSERT_TRUE(changed_rows) << changed_rows.error().Message();
  EXPECT_EQ(*changed_rows, 1);
  again.ID = 7;
  again.Name = "a";
  EXPECT_EQ(All(), std::vector<Sample>{Stored(again)});
}

TEST_P(RecordStorageTest, KeptLookupReadsWhatSociReads) {
  long long next = 1;
  for (Sample s : TrickyRecords()) {
    // As stored above: values both dialects keep.
    s.Name = "n" + std::to_string(next);
    // The increment sits on the last use of next, so name and secret carry the same number.
    s.Secret = "s" + std::to_string(next++);
    if (std::isnan(s.Ratio) || std::isinf(s.Ratio)) s.Ratio = 0.5;
    if (s.Usage && !std::isfinite(*s.Usage)) s.Usage = 2.5;
    ASSERT_TRUE(Db().With([&](db::Session& sess) -> Status {
      Write(sess, InsertSQL<Sample>("samples"), s, kAutoIncrement);
      return Ok();
    }));
  }
  const std::vector<Sample> stored = All();
  // With no rows the comparison loops below would pass without comparing anything.
  ASSERT_FALSE(stored.empty());
  const std::string sql = "SELECT " + SelectList<Sample>() + " FROM samples WHERE id = :id";
  auto kept = Db().With([&](db::Session& sess) -> Result<int> {
    // The second round runs the statement the first one left on the connection, so a kept
    // statement is read from both when new and when reused.
    for (int round = 0; round < 2; ++round) {
      for (const Sample& want : stored) {
        auto got = FirstKept<Sample>(sess, sql, {{":id", want.ID}});
        EXPECT_EQ(got, std::optional<Sample>(want)) << "id " << want.ID << ", round " << round;
      }
      // No row gives nullopt. In the second round the lookups follow this empty result and must
      // still find their rows.
      EXPECT_EQ(FirstKept<Sample>(sess, sql, {{":id", 1000}}), std::nullopt);
    }
    // Other dialects keep this 1, so the check at the end has meaning on Postgres alone.
    int n = 1;
    if (sess.IsPostgres()) {
      // pg_prepared_statements lists the statements of the current connection only, so the count
      // has to be taken on the session that did the lookups. Twelve of them (five ids and a miss,
      // twice) must have left one statement.
      sess.Sql() << "SELECT COUNT(*) FROM pg_prepared_statements WHERE name LIKE 'keldra_kept_%'",
          soci::into(n);
    }
    return n;
  });
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(*kept, 1) << "the lookup's text is prepared once on its connection";
}

// A write through the statement the connection keeps stores what the same write through SOCI
// stores: every kind of column, empty values as NULL, and a run after another on the same kept
// statement with none of the earlier run's values left behind.
TEST_P(RecordStorageTest, KeptWritesStoreWhatSociWrites) {
  std::vector<Sample> want;
  long long next = 1;
  const std::string insert = InsertSQL<Sample>("samples");
  for (Sample s : TrickyRecords()) {
    s = Storable(s, next);
    auto st = Db().With([&](db::Session& sess) -> Status {
      // This write returns no id, so the one expected is counted along below.
      WriteKept(sess, insert, s, kAutoIncrement);
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().Message();
    s.ID = next++;
    want.push_back(Stored(s));
  }
  EXPECT_EQ(All(), want);

  // Over a row whose optional columns hold values, one whose are empty leaves them NULL.
  Sample full{.Name = "n1",
              .Bytes = 5,
              .Count = 3,
              .At = kLeapDay,
              .SeenAt = kLeapDay,
              .Usage = 0.25,
              .Owner = 9,
              .Note = "kept"};
  // The name matches the row stored first in the loop above, so both upserts land on that row.
  Sample empty{.Name = "n1", .At = kLeapDay};
  const std::string upsert = UpsertSQL<Sample>("samples", {"name"});
  // The order matters: full puts values into the optional columns, and empty then has to clear
  // them through the same kept statement.
  for (const Sample& s : {full, empty}) {
    ASSERT_TRUE(Db().With([&](db::Session& sess) -> Status {
      WriteKept(sess, upsert, s, kAutoIncrement);
      return Ok();
    }));
  }
  // The row keeps the id of its first insert, and All() sorts by id, so it is the front one.
  empty.ID = 1;
  EXPECT_EQ(All().front(), Stored(empty));
}

// Tests written with TEST_P run only once their suite is instantiated, so the name here has to
// match the fixture.
KELDRA_DB_TEST_SUITE(RecordStorageTest);

}  // namespace
}  // namespace keldra::record
