/*
 * Pins the JSON text of a disk sample, with its lists absent and then filled, and checks that
 * decoding gives the same sample back. Comparing whole strings makes a renamed, moved or dropped
 * member fail.
 */
#include "metrics/disk/entities.h"

#include <gtest/gtest.h>

namespace keldra::metrics::disk {
namespace {

TEST(DiskWireFormTest, MembersInOrderAndAbsentListsAsNull) {
  // The lists are left unset and must still appear, as null. The percentage is a double, so 40 is
  // written as 40.0.
  DiskMetric m{.Total = 100, .Used = 40, .Free = 60, .UsagePercent = 40};
  EXPECT_EQ(nlohmann::ordered_json(m).dump(),
            R"({"total":100,"used":40,"free":60,"usage_percent":40.0,)"
            R"("partitions":null,"mounts":null,"io_counters":null})");

  m.Partitions = std::vector<PartitionStat>{
      {.Device = "/dev/sda1", .Mountpoint = "/", .Fstype = "ext4", .Opts = "rw,relatime"}};
  m.Mounts = std::vector<UsageStat>{{.Path = "/",
                                     .Fstype = "ext4",
                                     .Total = 100,
                                     .Free = 60,
                                     .Used = 40,
                                     .UsedPercent = 40,
                                     .InodesTotal = 10,
                                     .InodesUsed = 1,
                                     .InodesFree = 9,
                                     .InodesUsedPercent = 10}};
  // Counters not named here stay zero and are written all the same, as the long expected text
  // below shows.
  m.IOCounters = std::vector<IOCounterStat>{
      {.Name = "sda", .ReadCount = 1, .WeightedIO = 12, .SerialNumber = "S1", .Label = "root"}};
  nlohmann::ordered_json j = m;
  EXPECT_EQ(j["partitions"][0].dump(),
            R"({"device":"/dev/sda1","mountpoint":"/","fstype":"ext4","opts":"rw,relatime"})");
  EXPECT_EQ(j["mounts"][0].dump(),
            R"({"path":"/","fstype":"ext4","total":100,"free":60,"used":40,"used_percent":40.0,)"
            R"("inodes_total":10,"inodes_used":1,"inodes_free":9,"inodes_used_percent":10.0})");
  EXPECT_EQ(j["io_counters"][0].dump(),
            R"({"name":"sda","read_count":1,"merged_read_count":0,"write_count":0,)"
            R"("merged_write_count":0,"read_bytes":0,"write_bytes":0,"read_time":0,)"
            R"("write_time":0,"iops_in_progress":0,"io_time":0,"weighted_io":12,)"
            R"("serial_number":"S1","label":"root"})");
  // The plain json type sorts its keys, so the order of members is lost before decoding and each
  // must be found by its name. The comparison covers all fields, including those of the lists.
  EXPECT_EQ(nlohmann::json::parse(j.dump()).get<DiskMetric>(), m);
}

}  // namespace
}  // namespace keldra::metrics::disk
