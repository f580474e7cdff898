/*
 * Pins the JSON forms of the network metric types. One test compares the exact dumped text of a
 * sample and of a rate and reads the sample back to an equal value. The other runs a table of
 * stored interface texts through ParseStoredRates and ParseRatesAsJson and demands the same list
 * from both. The second parser serves as the reference, so the table holds no expected results and
 * a new case needs only its text.
 */
#include "metrics/network/entities.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

namespace keldra::metrics::network {
namespace {

TEST(NetworkWireFormTest, MembersInOrderAndAnEmptyListNotNull) {
  // ordered_json keeps insertion order, so comparing dumps also fixes the order of the members;
  // plain nlohmann::json would sort them by key.
  EXPECT_EQ(nlohmann::ordered_json(NetworkMetric{}).dump(), R"({"interfaces":[]})");
  // No two numbers are alike, so two members swapped in the conversion would show in the text.
  NetworkMetric m{.Interfaces = {{.Name = "eth0",
                                  .IPs = {"10.0.0.2"},
                                  .Mac = "aa:bb",
                                  .BytesSent = 1,
                                  .BytesRecv = 2,
                                  .PacketsSent = 3,
                                  .PacketsRecv = 4,
                                  .SpeedKbpsSent = 5.5,
                                  .SpeedKbpsRecv = 6,
                                  .IsPrimary = true,
                                  .Errin = 7,
                                  .Errout = 8,
                                  .Dropin = 9,
                                  .Dropout = 10}}};
  nlohmann::ordered_json j = m;
  // A whole double is written with a decimal part, so the rate 6 appears as 6.0 while the integer
  // counters stay bare.
  EXPECT_EQ(j.dump(),
            R"({"interfaces":[{"name":"eth0","ips":["10.0.0.2"],"mac":"aa:bb","bytes_sent":1,)"
            R"("bytes_recv":2,"packets_sent":3,"packets_recv":4,"speed_kbps_sent":5.5,)"
            R"("speed_kbps_recv":6.0,"is_primary":true,"errin":7,"errout":8,"dropin":9,)"
            R"("dropout":10}]})");
  // Plain json sorts its keys, so the written order is already lost here and reading back has to
  // go by name.
  EXPECT_EQ(nlohmann::json::parse(j.dump()).get<NetworkMetric>(), m);
  // SpeedKbpsSent is left unset and still appears as 0.0: a zero rate is written, not dropped.
  EXPECT_EQ(nlohmann::ordered_json(InterfaceRate{.Name = "wg0", .SpeedKbpsRecv = 2}).dump(),
            R"({"name":"wg0","speed_kbps_sent":0.0,"speed_kbps_recv":2.0})");
}

// Stored interface texts are read without building a json value where they are this code's own
// compact form; every text must read as the general parser reads it, and one it cannot read (or
// that is no list of rates) as no rates at all.
TEST(NetworkStoredRatesTest, ReadAsTheGeneralParserReadsThem) {
  // Several numbers sit at the edge of their type: 18446744073709551616 is 2^64,
  // -9223372036854775809 is one below the smallest signed 64-bit integer, 9007199254740993 is 2^53
  // + 1 and has no exact double, and 1e400 is beyond the largest double. The rest vary member
  // order, repeats, escapes, spacing, value types and broken syntax.
  const std::string_view texts[] = {
      R"([])",
      R"([{"name":"eth0","speed_kbps_sent":12.5,"speed_kbps_recv":0.0}])",
      R"([{"name":"eth0","speed_kbps_sent":1,"speed_kbps_recv":2},{"name":"wg0","speed_kbps_sent":3.25,"speed_kbps_recv":4e3}])",
      R"([{"speed_kbps_recv":-7.5,"name":"b","speed_kbps_sent":1E-2}])",
      R"([{"name":"only"}])",
      R"([{"name":"a","name":"b","speed_kbps_sent":1,"speed_kbps_sent":2}])",
      R"([{"name":"n","speed_kbps_sent":-0,"speed_kbps_recv":-0.0}])",
      R"([{"name":"n","speed_kbps_sent":18446744073709551616,"speed_kbps_recv":-9223372036854775809}])",
      R"([{"name":"n","speed_kbps_sent":9007199254740993,"speed_kbps_recv":0.1e+2}])",
      R"([{"name":"n","speed_kbps_sent":1e400}])",
      R"([{"name":"n","speed_kbps_sent":1e-400}])",
      R"([{"name":"caf\u00e9","speed_kbps_sent":1}])",
      "[{\"name\":\"caf\xc3\xa9\",\"speed_kbps_sent\":1}]",
      R"([{"name":"a\"b","speed_kbps_sent":1}])",
      R"([ {"name":"spaced", "speed_kbps_sent": 1} ])",
      R"([{"name":"n","speed_kbps_sent":1,"extra":[1,2]}])",
      R"([{"name":"n","speed_kbps_sent":null}])",
      R"([{"name":"n","speed_kbps_sent":"12"}])",
      R"([{"name":5}])",
      R"([{}])",
      R"([{"name":"n"},])",
      R"([{"name":"n","speed_kbps_sent":01}])",
      R"([{"name":"n","speed_kbps_sent":1.}])",
      R"([{"name":"n","speed_kbps_sent":.5}])",
      R"([{"name":"n","speed_kbps_sent":+1}])",
      R"([{"name":"n","speed_kbps_sent":1e}])",
      R"([{"name":"n","speed_kbps_sent":Infinity}])",
      R"([{"name":"n"}] trailing)",
      R"([{"name":"n"}])"
      "\n",
      R"({"name":"n"})",
      R"("text")",
      R"([{"name":"n")",
      R"([1,2])",
      "",
      "not json",
  };
  for (std::string_view text : texts) {
    const std::vector<InterfaceRate> got = ParseStoredRates(text);
    const std::vector<InterfaceRate> want = ParseRatesAsJson(text);
    // Ends the test on a length mismatch, because the loop indexes both lists by the size of the
    // first.
    ASSERT_EQ(got.size(), want.size()) << text;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Name, want[i].Name) << text;
      // Bit for bit: a zero's sign shows in the answer.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i].SpeedKbpsSent),
                std::bit_cast<std::uint64_t>(want[i].SpeedKbpsSent))
          << text;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i].SpeedKbpsRecv),
                std::bit_cast<std::uint64_t>(want[i].SpeedKbpsRecv))
          << text;
    }
  }
}

}  // namespace
}  // namespace keldra::metrics::network
