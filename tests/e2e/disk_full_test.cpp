// A node whose disk fills up, with its database and its cluster files on it as a default install
// keeps them, while the cluster elects a new leader: it cannot write the new term, its consensus
// engine stops and says which directory cannot be written. Once it can write again it takes part
// again and holds every write the cluster acknowledged meanwhile, with nobody restarting keldra.
// Writes through the node itself meanwhile are made in the cluster or refused, never written on
// it alone nor answered with a server error.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fleet.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
using e2e::Browser;
using e2e::Fleet;
using e2e::Reply;
using e2e::Within;
using json = nlohmann::json;

// A small file system of its own for one machine's data directory, unmounted at the end.
class MachineDisk {
 public:
  explicit MachineDisk(std::string at) : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    mounted_ = std::system(("mount -t tmpfs -o size=96m keldra-e2e " + at_).c_str()) == 0;
  }
  ~MachineDisk() {
    if (mounted_) (void)std::system(("umount -l " + at_).c_str());
  }
  bool Mounted() const { return mounted_; }
  const std::string& Path() const { return at_; }
  void Fill() const {
    (void)std::system(("dd if=/dev/zero of=" + at_ + "/fill bs=64k 2>/dev/null").c_str());
  }
  void Free() const { std::filesystem::remove(at_ + "/fill"); }

 private:
  std::string at_;
  bool mounted_ = false;
};

// The engine directory under a data directory.
std::string EngineDirUnder(const std::string& data) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
    if (e.is_directory() && e.path().filename() == "raft-log-wal") return e.path().string();
  }
  return "";
}

// The version in a term file; 0 when there is none.
std::uint64_t TermFileVersion(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char b[16] = {};
  if (!in.read(reinterpret_cast<char*>(b), sizeof b)) return 0;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[8 + i]) << (8 * i);
  return v;
}

// BlockWriters through the given machines, adding blocks of addresses; every block answered 201 is
// remembered.
class BlockWriters {
 public:
  BlockWriters(Fleet& f, const std::vector<std::size_t>& machines) {
    for (std::size_t i : machines) {
      threads_.emplace_back([this, b = f.SignedIn(i)]() mutable {
        while (!stop_.load()) {
          const int n = next_.fetch_add(1);
          if (n >= 900) return;
          const std::string cidr =
              "198.19." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1) + "/32";
          Reply r = b.Post("/api/v1/gateway/blocks", json{{"cidr", cidr}}.dump());
          if (r.status == 201) {
            std::lock_guard lock(mu_);
            acked_.insert(e2e::Object(r).value("block", json::object()).value("block_id", ""));
          } else if (r.status >= 500 && r.status != 503) {
            std::lock_guard lock(mu_);
            failures_.push_back(std::to_string(r.status) + " " + r.body);
          }
          std::this_thread::sleep_for(200ms);
        }
      });
    }
  }
  ~BlockWriters() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::set<std::string> Acked() {
    std::lock_guard lock(mu_);
    return acked_;
  }
  // Answers that were server errors: a full disk is answered 503 (or 202 once committed).
  std::vector<std::string> Failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> next_{0};
  std::mutex mu_;
  std::set<std::string> acked_;
  std::vector<std::string> failures_;
  std::vector<std::thread> threads_;
};

std::size_t CountMissingOn(Browser& b, const std::set<std::string>& want) {
  std::set<std::string> have;
  for (const auto& block :
       e2e::Object(b.Get("/api/v1/gateway/blocks")).value("blocks", json::array())) {
    have.insert(block.value("block_id", ""));
  }
  std::size_t missing = 0;
  for (const auto& id : want) missing += have.contains(id) ? 0 : 1;
  return missing;
}

// What a machine's consensus layer said, without the request lines.
std::string RaftLines(const Fleet::Machine& m) {
  std::string out, line;
  std::istringstream in(m.proc ? m.proc->ErrSoFar() : std::string());
  while (std::getline(in, line)) {
    if (line.find("raft") != std::string::npos && line.find("HTTP Request") == std::string::npos) {
      out += line.substr(0, 300) + "\n";
    }
  }
  return "--- " + m.name + " ---\n" + out;
}

TEST(DiskFullE2ETest, ANodeWhoseDiskFilledUpDuringAnElectionIsBackWithoutARestart) {
  if (auto why = Fleet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Fleet f(3, "dsk");
  std::vector<std::unique_ptr<MachineDisk>> disks;
  for (std::size_t i = 0; i < 3; ++i) {
    disks.push_back(std::make_unique<MachineDisk>(f[i].dir->Join("data")));
    if (!disks.back()->Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  }
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(f.Start(i, {{"KELDRA_DATA_DIR", disks[i]->Path()}}));
  }
  ASSERT_NO_FATAL_FAILURE(f.FormCluster({0, 1, 2}));
  std::vector<Browser> admin;
  for (std::size_t i = 0; i < 3; ++i) admin.push_back(f.SignedIn(i));
  auto status = [&](std::size_t i) {
    return e2e::Object(admin[i].Get("/api/v1/raft/status")).value("status", json::object());
  };
  std::optional<std::size_t> leader;
  ASSERT_TRUE(Within(60s, [&] {
    for (std::size_t i = 0; i < 3; ++i) {
      if (status(i).value("state", "") == "Leader") leader = i;
    }
    return leader.has_value();
  }));
  const std::size_t victim = (*leader + 1) % 3, other = (*leader + 2) % 3;
  const int victim_pid = f[victim].proc->Pid();

  // Through the node whose disk fills up too: what it acknowledges must reach every node, also
  // while its layer is stopped or restarting, when it must not write alone.
  BlockWriters writers(f, {*leader, other, victim});
  ASSERT_TRUE(Within(30s, [&] { return writers.Acked().size() >= 10; }));

  // The node has written its term once since it joined: one term file holds it, and the next
  // term needs the other, which the full disk has no room for.
  const std::string engine = EngineDirUnder(disks[victim]->Path());
  ASSERT_FALSE(engine.empty());
  const std::string older =
      TermFileVersion(engine + "/metadata1") < TermFileVersion(engine + "/metadata2")
          ? engine + "/metadata1"
          : engine + "/metadata2";
  std::filesystem::remove(older);
  disks[victim]->Fill();
  // An election: the leader freezes for a moment, the others stand.
  ::kill(f[*leader].proc->Pid(), SIGSTOP);
  std::this_thread::sleep_for(4s);
  ::kill(f[*leader].proc->Pid(), SIGCONT);

  // The node cannot write the new term: its engine stops rather than vote on what it cannot
  // store, and says which directory fails. Stopping gives back the room the engine had set aside
  // for its next log segments, so the node may well find room at once and start its layer again
  // by itself; either way it does so without a restart of the server. (While a fault lasts, the
  // health answer and the alert name it: see the unit tests of the watch and of the answer.)
  const std::string halt_line = "the consensus engine stopped";
  EXPECT_TRUE(Within(60s, [&] {
    const std::string lines = RaftLines(f[victim]);
    return lines.find(halt_line) != std::string::npos &&
           lines.find("raft-log-wal: ") != std::string::npos &&
           lines.find("no space left on device") != std::string::npos;
  })) << RaftLines(f[victim]);
  json st;
  // The cluster goes on without it.
  const std::size_t before = writers.Acked().size();
  EXPECT_TRUE(Within(60s, [&] { return writers.Acked().size() >= before + 10; }));

  disks[victim]->Free();
  EXPECT_TRUE(Within(90s,
                     [&] {
                       st = status(victim);
                       return !st.value("engine_halted", false) &&
                              st.value("storage_error", "").empty() &&
                              !st.value("leader_id", "").empty();
                     }))
      << st.dump() << f.Logs();
  std::this_thread::sleep_for(2s);
  writers.Stop();
  const auto want = writers.Acked();
  std::size_t missing = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(Within(90s, [&] { return (missing = CountMissingOn(admin[i], want)) == 0; }))
        << missing << " of " << want.size() << " acknowledged blocks missing on " << f[i].name
        << "\n"
        << status(i).dump();
  }
  EXPECT_TRUE(writers.Failures().empty()) << json(writers.Failures()).dump();
  // The health answer follows the node's watches, which look again every second.
  EXPECT_TRUE(Within(30s, [&] {
    return e2e::Object(admin[victim].Get("/api/v1/health")).value("status", "") == "ok";
  })) << e2e::Object(admin[victim].Get("/api/v1/health")).dump();
  EXPECT_EQ(f[victim].proc->Pid(), victim_pid);
  EXPECT_EQ(::kill(victim_pid, 0), 0) << "the node's server was never restarted";
}

// A machine in no cluster writes its own database: with its disk full a write is refused as an
// outage to wait out (503, what the disk lacks and when to come back), never a server error,
// and once there is room again the same write is made.
TEST(DiskFullE2ETest, AMachineInNoClusterRefusesWritesOnAFullDiskAndTakesThemOnceThereIsRoom) {
  if (auto why = Fleet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Fleet f(1, "dsa");
  MachineDisk disk(f[0].dir->Join("data"));
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  ASSERT_NO_FATAL_FAILURE(f.Start(0, {{"KELDRA_DATA_DIR", disk.Path()}}));
  ASSERT_EQ(f.BrowserFor(0)
                .Post("/api/v1/auth/register", json{{"email", Fleet::kAdminEmail},
                                                    {"password", Fleet::kAdminPassword}}
                                                       .dump())
                .status,
            200)
      << f.Logs();
  Browser admin = f.SignedIn(0);
  auto block = [&](int n) {
    return admin.Post("/api/v1/gateway/blocks",
                      json{{"cidr", "198.19.9." + std::to_string(n) + "/32"}}.dump());
  };
  ASSERT_EQ(block(1).status, 201);

  disk.Fill();
  // The database may still have room in pages it holds: writes go on until it needs more.
  Reply refused;
  for (int n = 2; n < 200 && refused.status != 503; ++n) {
    refused = block(n);
    ASSERT_TRUE(refused.status == 201 || refused.status == 503)
        << refused.status << " " << refused.body << "\n"
        << f.Logs();
  }
  ASSERT_EQ(refused.status, 503) << "the disk never filled";
  EXPECT_EQ(e2e::Object(refused).value("code", ""), "service_unavailable") << refused.body;
  EXPECT_NE(e2e::Object(refused).value("error", "").find("disk is full"), std::string::npos)
      << refused.body;
  EXPECT_FALSE(refused.Header("retry-after").empty());

  disk.Free();
  Reply made;
  EXPECT_TRUE(Within(30s, [&] { return (made = block(250)).status == 201; }))
      << made.status << " " << made.body;
}

}  // namespace
}  // namespace keldra
