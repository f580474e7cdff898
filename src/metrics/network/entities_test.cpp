#include "metrics/network/entities.h"

#include <gtest/gtest.h>

namespace keldra::metrics::network {
namespace {

TEST(NetworkWireFormTest, MembersInOrderAndAnEmptyListNotNull) {
  EXPECT_EQ(nlohmann::ordered_json(NetworkMetric{}).dump(), R"({"interfaces":[]})");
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
  EXPECT_EQ(j.dump(),
            R"({"interfaces":[{"name":"eth0","ips":["10.0.0.2"],"mac":"aa:bb","bytes_sent":1,)"
            R"("bytes_recv":2,"packets_sent":3,"packets_recv":4,"speed_kbps_sent":5.5,)"
            R"("speed_kbps_recv":6.0,"is_primary":true,"errin":7,"errout":8,"dropin":9,)"
            R"("dropout":10}]})");
  EXPECT_EQ(nlohmann::json::parse(j.dump()).get<NetworkMetric>(), m);
  EXPECT_EQ(nlohmann::ordered_json(InterfaceRate{.Name = "wg0", .SpeedKbpsRecv = 2}).dump(),
            R"({"name":"wg0","speed_kbps_sent":0.0,"speed_kbps_recv":2.0})");
}

}  // namespace
}  // namespace keldra::metrics::network
