/*
 * Pins the JSON forms of the CPU records by comparing whole dumps, so a renamed, reordered or
 * newly omitted member fails here. The sample and the history row write their members even when
 * zero or unset, while the identity leaves out empty ones. The identity must also survive a round
 * trip through text and overwrite its part of a sample.
 */
#include "metrics/cpu/entities.h"

#include <gtest/gtest.h>

#include <chrono>

namespace keldra::metrics::cpu {
namespace {

TEST(CPUMetricJsonTest, WritesEveryMemberInOrderWithNullFlagsWhenUnknown) {
  CPUMetric m{.UsagePercent = 12.5, .Cores = 4, .Temperature = 48, .ModelName = "X", .Iowait = 3};
  EXPECT_EQ(ToJson(m).dump(),
            R"({"usage_percent":12.5,"cores":4,"load_avg_1":0.0,"load_avg_5":0.0,)"
            R"("load_avg_15":0.0,"temperature":48.0,"vendor_id":"","family":"","model":"",)"
            R"("model_name":"X","mhz":0.0,"cache_size":0,"flags":null,"microcode":"",)"
            R"("user":0.0,"system":0.0,"idle":0.0,"nice":0.0,"iowait":3.0,"irq":0.0,)"
            R"("softirq":0.0,"steal":0.0,"guest":0.0,"guest_nice":0.0})");
  // Unset flags are written as null, an engaged but empty vector as [].
  m.Flags = std::vector<std::string>{};
  EXPECT_EQ(ToJson(m)["flags"].dump(), "[]") << "a known identity without flags is a list";
}

TEST(CPUIdentityJsonTest, OmitsEmptyMembersButCoresAndRoundTrips) {
  EXPECT_EQ(nlohmann::ordered_json(CPUIdentity{}).dump(), R"({"cores":0})");
  CPUIdentity full{.Cores = 8,
                   .VendorID = "GenuineIntel",
                   .Family = "6",
                   .Model = "140",
                   .ModelName = "i5",
                   .Mhz = 2419.2,
                   .CacheSize = 8192,
                   .Microcode = "0xb4"};
  std::string text = nlohmann::ordered_json(full).dump();
  EXPECT_EQ(text, R"({"cores":8,"vendor_id":"GenuineIntel","family":"6","model":"140",)"
                  R"("model_name":"i5","mhz":2419.2,"cache_size":8192,"microcode":"0xb4"})");
  EXPECT_EQ(nlohmann::json::parse(text).get<CPUIdentity>(), full);
  // Family, model and clock speed are not part of the fingerprint, so a change of Mhz alone gives
  // the same text.
  EXPECT_EQ(full.Fingerprint(), "8|GenuineIntel|i5|0xb4|8192");
}

TEST(CPUIdentityTest, ApplyToReplacesTheEightIdentityMembers) {
  CPUMetric m{.UsagePercent = 50, .Cores = 2, .VendorID = "old", .Mhz = 1, .Microcode = "old"};
  // Members the identity leaves empty overwrite too: VendorID "old" and Mhz 1 are cleared, while
  // UsagePercent stays 50.
  CPUIdentity{.Cores = 8, .ModelName = "new"}.ApplyTo(m);
  EXPECT_EQ(m, (CPUMetric{.UsagePercent = 50, .Cores = 8, .ModelName = "new"}));
}

TEST(HistoricalCPUMetricJsonTest, UsesTheColumnNames) {
  HistoricalCPUMetric row{
      .Timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1765720000)),
      .Usage = 33.5};
  EXPECT_EQ(ToJson(row).dump(),
            R"({"host_id":null,"timestamp":"2025-12-14T13:46:40Z","usage":33.5,)"
            R"("load_avg_1":0.0,"load_avg_5":0.0,"load_avg_15":0.0,"temperature":0.0})");
  row.HostID = 3;
  EXPECT_EQ(ToJson(row)["host_id"], 3);
}

}  // namespace
}  // namespace keldra::metrics::cpu
