#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "cluster/raft/options.h"
#include "cluster/raft/service.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/log/logger.h"

namespace keldra::cluster::raft {

// What keeps the consensus layer from writing its own files, as the node shows it.
struct StorageFault {
  // What fails now: the probe's failure while the directory takes no writes, else the engine's
  // own report of the write that failed.
  std::string Error;
  // The engine's directory.
  std::string Dir;
  // The engine stopped over it; the layer starts again once the directory takes writes.
  bool Halted = false;
  std::chrono::system_clock::time_point Since{};

  bool operator==(const StorageFault&) const = default;
};

struct StorageWatchDeps {
  log::Logger logger;
  Service* svc = nullptr;
  // The settings the layer runs with (its data directory).
  std::function<RaftConfig()> settings;
  // Starts the layer again with those settings, as a re-attach does.
  std::function<keldra::Status()> restart;
  // ProbeWritable with room for one log segment when absent.
  std::function<keldra::Status(const std::string& dir)> probe;
  std::function<std::chrono::system_clock::time_point()> now;
};

// Watches the running layer for a write of its files that failed (a full disk, an I/O error, a
// file system turned read-only). While it lasts it reports the fault; once the engine has
// stopped over it and the directory takes writes again, it starts the layer anew, which reads
// its files back and catches up with the cluster, without a restart of the server. A start that
// fails (the room was taken again) leaves the layer off and is tried again, less often each time.
class StorageWatch {
 public:
  explicit StorageWatch(StorageWatchDeps deps);

  // Ticks every second until the context ends.
  void Run(const Context& ctx);
  void Tick();
  // The fault now, none while the layer writes its files.
  std::optional<StorageFault> Current() const;

 private:
  void Report(std::optional<StorageFault> fault);

  StorageWatchDeps deps_;
  mutable std::mutex mu_;
  std::optional<StorageFault> current_;
  // The layer is off after a start that failed, and is started again once it can write.
  bool restart_pending_ = false;
  std::chrono::system_clock::time_point next_start_{};
  std::chrono::seconds backoff_{0};
};

}  // namespace keldra::cluster::raft
