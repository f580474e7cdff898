// Commit latency of a replicated configuration write on a three-node loopback cluster, next to
// the floor this machine sets: one loopback round trip plus one fdatasync.
//
//   ninja -C build keldra_raft_commit_bench && build/bench/keldra_raft_commit_bench [n]
//
// Then the same write as an HTTP client sees it (one request on a new loopback connection per
// write): on the leader, through a follower, and on a node with the cluster off. Then 1, 8 and
// 32 writers at once on the leader: writes per second (median of three rounds) and the latency
// of each write.
//
// WRITERS="8" runs only those widths; WRITERS_ONLY=1 skips the single-write sections.
//
// With PG_DSN set (e.g. `PG_DSN="$(scripts/pg-test-server start /tmp/pg)"`), every node stores
// in a schema of its own on that PostgreSQL server instead of an SQLite file.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "testing/ports.h"
#include "testing/raft_cluster.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Median of n one-byte ping-pongs over a loopback TCP connection.
double RoundTripMicros(int n) {
  int server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(server, 1);
  std::thread echo([&] {
    int c = accept(server, nullptr, nullptr);
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char b;
    while (read(c, &b, 1) == 1) {
      if (write(c, &b, 1) != 1) break;
    }
    close(c);
  });
  int client = socket(AF_INET, SOCK_STREAM, 0);
  connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<double> samples;
  char b = 'x';
  for (int i = 0; i < n; i++) {
    auto start = Clock::now();
    if (write(client, &b, 1) != 1 || read(client, &b, 1) != 1) break;
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  close(client);
  echo.join();
  close(server);
  return Percentile(samples, 0.5);
}

// Median of n 4 KiB writes, each followed by fdatasync, into a file written out beforehand, in
// the directory the nodes write to. Filled first, as the log's segments are, so that a sync need
// not also commit a change of the file's size or extents.
double FdatasyncMicros(const std::string& dir, int n) {
  std::string path = dir + "/fsync-probe";
  int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  std::vector<char> block(4096, 'x');
  std::vector<char> zeros(block.size() * n, 0);
  if (write(fd, zeros.data(), zeros.size()) != static_cast<ssize_t>(zeros.size())) return 0;
  fsync(fd);
  std::vector<double> samples;
  for (int i = 0; i < n; i++) {
    auto start = Clock::now();
    off_t at = static_cast<off_t>(block.size()) * i;
    if (pwrite(fd, block.data(), block.size(), at) != static_cast<ssize_t>(block.size())) break;
    fdatasync(fd);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  close(fd);
  std::filesystem::remove(path);
  return Percentile(samples, 0.5);
}

std::vector<double> Run(keldra::testing::RaftCluster& c, int member, int n,
                        const std::string& prefix, int writers = 1, double* per_second = nullptr) {
  auto reply = keldra::testing::LoopbackRequest(
      c.At(member).http_port, "POST", "/test/bench",
      nlohmann::json{{"n", n}, {"prefix", prefix}, {"writers", writers}}.dump());
  std::vector<double> out;
  auto j = nlohmann::json::parse(reply.body, nullptr, false);
  if (reply.status != 200 || !j.contains("micros")) {
    std::cerr << "bench run failed: " << reply.status << " " << reply.body << "\n";
    return out;
  }
  for (auto v : j["micros"]) out.push_back(v.get<double>());
  if (per_second != nullptr) {
    *per_second = static_cast<double>(out.size()) * 1e6 / j.value("elapsed_micros", 1.0);
  }
  return out;
}

// n writes of a setting, each one HTTP request on a new connection; the latency of each.
std::vector<double> ApiWrites(int port, int n, const std::string& prefix) {
  std::vector<double> out;
  for (int i = 0; i < n; i++) {
    auto start = Clock::now();
    auto reply = keldra::testing::LoopbackRequest(
        port, "POST", "/test/config",
        nlohmann::json{{"key", prefix + "-" + std::to_string(i)}, {"value", std::to_string(i)}}
            .dump());
    if (reply.status != 200) {
      std::cerr << "api write failed: " << reply.status << " " << reply.body << "\n";
      return {};
    }
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const char* pg = std::getenv("PG_DSN");
  keldra::testing::RaftCluster c(3);
  keldra::testing::RaftCluster off(1, "bench-off");
  off.TurnRaftOff();
  if (pg != nullptr && *pg != '\0') {
    if (!c.UsePostgres(pg) || !off.UsePostgres(pg)) {
      std::cerr << "PostgreSQL refused the schemas\n";
      return 1;
    }
  }
  if (!off.Start(0)) {
    std::cerr << "the node with the cluster off did not start\n" << off.Logs(0);
    return 1;
  }
  if (!c.StartAll()) {
    std::cerr << "cluster did not start\n" << c.Logs(0);
    return 1;
  }
  int leader = c.WaitLeader(30s);
  if (leader < 0) {
    std::cerr << "no leader\n";
    return 1;
  }
  int follower = (leader + 1) % 3;
  std::string probe_dir = std::filesystem::path(c.At(0).data_dir).parent_path().string();
  Run(c, leader, 50, "warm-leader");
  Run(c, follower, 50, "warm-follower");

  // WRITERS_ONLY=1 goes straight to the concurrent writers (to profile them); WRITERS="8" picks
  // their widths.
  const char* only = std::getenv("WRITERS_ONLY");
  if (only == nullptr || std::string(only) != "1") {
    // The disk is shared with whatever else runs on this machine, so the floor is measured in
    // between the rounds of submits and each round is compared with its own floor.
    constexpr int kRounds = 10;
    int per_round = std::max(1, n / kRounds);
    std::vector<double> on_leader, via_follower, floors, leader_ratio, follower_ratio;
    double rtt = RoundTripMicros(2000);
    for (int round = 0; round < kRounds; round++) {
      double floor = rtt + FdatasyncMicros(probe_dir, 50);
      auto l = Run(c, leader, per_round, "leader-" + std::to_string(round));
      auto f = Run(c, follower, per_round, "follower-" + std::to_string(round));
      floor = (floor + rtt + FdatasyncMicros(probe_dir, 50)) / 2;
      if (l.empty() || f.empty()) return 1;
      floors.push_back(floor);
      leader_ratio.push_back(Percentile(l, 0.5) / floor);
      follower_ratio.push_back(Percentile(f, 0.5) / floor);
      on_leader.insert(on_leader.end(), l.begin(), l.end());
      via_follower.insert(via_follower.end(), f.begin(), f.end());
    }

    std::printf("%-44s %10s %10s\n", "", "p50 (us)", "p99 (us)");
    std::printf("%-44s %10.0f %10.0f\n", "config write on the leader", Percentile(on_leader, 0.5),
                Percentile(on_leader, 0.99));
    std::printf("%-44s %10.0f %10.0f\n", "config write through a follower",
                Percentile(via_follower, 0.5), Percentile(via_follower, 0.99));
    std::printf("%-44s %10.0f %10.0f\n", "floor: loopback RTT + fdatasync (per round)",
                Percentile(floors, 0.5), *std::max_element(floors.begin(), floors.end()));
    std::printf("%-44s %10.0f\n", "  loopback RTT (median)", rtt);
    std::printf("median over rounds of p50/floor: leader %.1fx, follower %.1fx (%d writes each)\n",
                Percentile(leader_ratio, 0.5), Percentile(follower_ratio, 0.5),
                per_round * kRounds);

    // The same write at the HTTP API; the three kinds alternate within each round.
    std::vector<double> api_off, api_leader, api_follower;
    ApiWrites(off.At(0).http_port, 20, "api-warm");
    ApiWrites(c.At(leader).http_port, 20, "api-warm-l");
    ApiWrites(c.At(follower).http_port, 20, "api-warm-f");
    for (int round = 0; round < kRounds; round++) {
      std::string r = std::to_string(round);
      auto o = ApiWrites(off.At(0).http_port, per_round, "api-off-" + r);
      auto l = ApiWrites(c.At(leader).http_port, per_round, "api-leader-" + r);
      auto f = ApiWrites(c.At(follower).http_port, per_round, "api-follower-" + r);
      if (o.empty() || l.empty() || f.empty()) return 1;
      api_off.insert(api_off.end(), o.begin(), o.end());
      api_leader.insert(api_leader.end(), l.begin(), l.end());
      api_follower.insert(api_follower.end(), f.begin(), f.end());
    }
    std::printf("\n%-44s %10s %10s\n", "one write at the HTTP API", "p50 (us)", "p99 (us)");
    for (const auto& [name, v] :
         {std::pair{"cluster off", &api_off}, std::pair{"on the leader", &api_leader},
          std::pair{"through a follower", &api_follower}}) {
      std::printf("%-44s %10.0f %10.0f\n", name, Percentile(*v, 0.5), Percentile(*v, 0.99));
    }
  }

  // Concurrent writers on the leader: writes per second and each write's latency. Rounds of
  // each width alternate, so that the machine's load weighs on all widths alike.
  std::printf("\n%-44s %10s %10s %10s\n", "writers on the leader", "writes/s", "p50 (us)",
              "p99 (us)");
  std::vector<int> widths = {1, 8, 32};
  if (const char* w = std::getenv("WRITERS"); w != nullptr && *w != '\0') {
    widths.clear();
    for (const char* p = w; *p != '\0';) {
      char* end = nullptr;
      long v = std::strtol(p, &end, 10);
      if (end == p) break;
      if (v > 0) widths.push_back(static_cast<int>(v));
      p = *end == ',' ? end + 1 : end;
    }
  }
  std::vector<std::vector<double>> rates(widths.size()), lat(widths.size());
  for (int round = 0; round < 3; round++) {
    for (std::size_t k = 0; k < widths.size(); k++) {
      double rate = 0;
      auto l = Run(c, leader, std::max(widths[k] * 20, n / 2),
                   "w" + std::to_string(widths[k]) + "-" + std::to_string(round), widths[k], &rate);
      if (l.empty()) return 1;
      rates[k].push_back(rate);
      lat[k].insert(lat[k].end(), l.begin(), l.end());
    }
  }
  for (std::size_t k = 0; k < widths.size(); k++) {
    std::printf("%-44d %10.0f %10.0f %10.0f\n", widths[k], Percentile(rates[k], 0.5),
                Percentile(lat[k], 0.5), Percentile(lat[k], 0.99));
  }
  return 0;
}
