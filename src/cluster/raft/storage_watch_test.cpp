#include "cluster/raft/storage_watch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace keldra::cluster::raft {
namespace {

using namespace std::chrono_literals;

// A layer whose engine the test halts; a start of the layer (by the watch) is recorded and
// gives a running engine again, unless the test makes it fail (it is then off).
class FakeLayer : public DisabledService {
 public:
  bool Enabled() const override { return enabled; }
  RaftStatus Status() const override {
    return {.Enabled = enabled,
            .State = halted ? "Shutdown" : "Follower",
            .StorageError = storage_error,
            .EngineHalted = halted};
  }
  keldra::Status Restart() {
    ++starts;
    if (!start_works) {
      enabled = false;
      return Failf("raft activate: start node: cannot write: No space left on device");
    }
    enabled = true;
    halted = false;
    storage_error.clear();
    return Ok();
  }
  bool enabled = true;
  bool halted = false;
  std::string storage_error;
  bool start_works = true;
  int starts = 0;
};

class StorageWatchTest : public ::testing::Test {
 protected:
  StorageWatch Watch() {
    return StorageWatch({.logger = log::Logger(log::Options{.level = log::Level::kError}),
                         .svc = &layer_,
                         .settings = [] { return RaftConfig{.DataDir = "/data/raft"}; },
                         .restart = [this] { return layer_.Restart(); },
                         .probe = [this](const std::string& dir) -> keldra::Status {
                           probed_ = dir;
                           if (full_) return Failf("cannot write {}: No space left on device", dir);
                           return Ok();
                         },
                         .now = [this] { return now_; }});
  }

  FakeLayer layer_;
  bool full_ = false;
  std::string probed_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point{} + 1000h;
};

// The engine halts over a full disk: the fault says which directory fails and why while the disk
// stays full, nothing is started meanwhile, and the layer is started once, as soon as the
// directory takes writes again; then the fault is gone.
TEST_F(StorageWatchTest, StartsTheLayerAgainOnceTheDirectoryTakesWrites) {
  StorageWatch watch = Watch();
  watch.Tick();
  EXPECT_FALSE(watch.Current());
  EXPECT_EQ(probed_, "") << "a layer that writes is not probed";

  layer_.halted = true;
  layer_.storage_error = "cannot write /data/raft/raft-log-wal: No space left on device (x)";
  full_ = true;
  const auto since = now_;
  for (int i = 0; i < 3; ++i) {
    watch.Tick();
    now_ += 1s;
  }
  EXPECT_EQ(layer_.starts, 0);
  ASSERT_TRUE(watch.Current());
  EXPECT_EQ(watch.Current()->Error,
            "cannot write /data/raft/raft-log-wal: No space left on device");
  EXPECT_EQ(watch.Current()->Dir, "/data/raft/raft-log-wal");
  EXPECT_TRUE(watch.Current()->Halted);
  EXPECT_EQ(watch.Current()->Since, since);

  full_ = false;
  watch.Tick();
  EXPECT_EQ(layer_.starts, 1);
  EXPECT_FALSE(watch.Current());
  watch.Tick();
  EXPECT_EQ(layer_.starts, 1);
}

// A start that fails leaves the layer off: the fault stays, naming the failure, and the start is
// tried again after a pause that grows, until one works.
TEST_F(StorageWatchTest, AStartThatFailsIsTriedAgainLessOftenUntilOneWorks) {
  StorageWatch watch = Watch();
  layer_.halted = true;
  layer_.start_works = false;
  watch.Tick();
  EXPECT_EQ(layer_.starts, 1);
  ASSERT_TRUE(watch.Current());
  EXPECT_TRUE(watch.Current()->Halted);
  EXPECT_NE(watch.Current()->Error.find("No space left on device"), std::string::npos);

  // Off now; every tick within the pause starts nothing.
  for (auto [after, starts] : {std::pair{1s, 1}, {4s, 2}, {5s, 2}, {10s, 3}}) {
    now_ += after;
    watch.Tick();
    EXPECT_EQ(layer_.starts, starts) << "after " << after.count() << " s more";
    EXPECT_TRUE(watch.Current());
  }
  layer_.start_works = true;
  now_ += 20s;
  watch.Tick();
  EXPECT_EQ(layer_.starts, 4);
  EXPECT_TRUE(layer_.enabled);
  EXPECT_FALSE(watch.Current());
}

// A snapshot that could not be written leaves the engine running: the fault shows while the
// engine reports it, and nothing is started.
TEST_F(StorageWatchTest, AFailedWriteThatDidNotHaltTheEngineIsShownOnly) {
  StorageWatch watch = Watch();
  layer_.storage_error = "cannot write /data/raft/raft-log-wal: I/O error";
  watch.Tick();
  ASSERT_TRUE(watch.Current());
  EXPECT_FALSE(watch.Current()->Halted);
  EXPECT_EQ(watch.Current()->Error, layer_.storage_error);
  EXPECT_EQ(layer_.starts, 0);
  layer_.storage_error.clear();
  watch.Tick();
  EXPECT_FALSE(watch.Current());
}

}  // namespace
}  // namespace keldra::cluster::raft
