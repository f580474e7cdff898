#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/tasks.h"
#include "lib/http/piece_pool.h"
#include "lib/http/router.h"
#include "metrics/kind/descriptor.h"
#include "metrics/kind/sample_repository.h"
#include "metrics/kind/service.h"
#include "metrics/kind/snapshot_part.h"
#include "platform/runtimetune/runtimetune.h"

namespace keldra::metrics::kind {

// The built form of a kind made like the generic one: a collector and a repository of its own,
// the kind's service over them, its share of the snapshot and one history endpoint answered by a
// handler of type Handler (built from the logger, the service and the host registry).
template <typename T, typename H, typename Handler>
class ServiceKind final : public Instance {
 public:
  using Repo = StampedRepository<T, H>;
  using NewService = std::unique_ptr<KindService<T, H>> (*)(log::Logger, Collector<T>&, Repo&);
  using NewSnapshotPart = std::unique_ptr<SnapshotPart> (*)(KindService<T, H>&);
  // The history endpoint: its path and the handler's method that answers it.
  struct Endpoint {
    std::string path;
    void (Handler::*handle)(http::Request&, http::Response&);
  };
  // Adds what a stored sample says of its host's hardware; none for most kinds.
  using Statics = void (*)(const T& newest, cluster::hosts::HostStatics& out);

  struct Pieces {
    // Whatever the collector needs kept alive, if anything.
    std::shared_ptr<void> collector_needs;
    std::unique_ptr<Collector<T>> collector;
    std::unique_ptr<Repo> repo;
    NewService new_service = nullptr;
    NewSnapshotPart new_part = nullptr;
    Endpoint endpoint;
    Statics statics = nullptr;
  };

  ServiceKind(const log::Logger& logger, Pieces pieces)
      : collector_needs_(std::move(pieces.collector_needs)),
        collector_(std::move(pieces.collector)),
        repo_(std::move(pieces.repo)),
        service_(pieces.new_service(logger, *collector_, *repo_)),
        part_(pieces.new_part(*service_)),
        endpoint_(std::move(pieces.endpoint)),
        statics_(pieces.statics) {}

  // The page threads go first and may end the last answer; its release then runs at once.
  ~ServiceKind() override { quit_.second(); }

  SnapshotPart* Part() override { return part_.get(); }

  std::vector<Route> Routes(const log::Logger& logger, cluster::hosts::Service& hosts) override {
    return {{endpoint_.path,
             http::Bind(std::make_shared<Handler>(logger, *service_, hosts, &heavy_reads_, &pages_,
                                                  &streams_, &pieces_),
                        endpoint_.handle)}};
  }

  std::optional<Relay> RemoteSamples() override {
    return Relay{.store = [this](const Context& ctx, cluster::hosts::HostID host_id,
                                 std::string_view json, Clock::TimePoint at) -> Status {
      auto sample = DecodeSample<T>(json);
      if (!sample) return Fail(sample.error());
      return repo_->SaveCurrentMetricAt(ctx, *sample, host_id, at);
    }};
  }

  void AddStatics(const Context& ctx, cluster::hosts::HostID host_id,
                  cluster::hosts::HostStatics& out) override {
    if (!statics_) return;
    if (auto newest = repo_->GetLatestMetricByHost(ctx, host_id); newest && *newest) {
      statics_(**newest, out);
    }
  }

 private:
  std::shared_ptr<void> collector_needs_;
  std::unique_ptr<Collector<T>> collector_;
  std::unique_ptr<Repo> repo_;
  std::unique_ptr<KindService<T, H>> service_;
  std::unique_ptr<SnapshotPart> part_;
  const Endpoint endpoint_;
  const Statics statics_;
  // More history pages read and encoded at once than there are cores add memory, not
  // throughput.
  Gate heavy_reads_{HeavyReads()};
  // A burst of streamed answers leaves its freed pieces scattered over the allocator's heaps
  // (one per thread that encoded them), and glibc keeps them: after a flood of 200 clients on a
  // day of 1 s samples the server still held 97 of its 102 MiB 15 s later. Given back when the
  // last answer of a burst ends (not on a timer during it), 51 MiB were left. The burst counts
  // as ended once no answer has been streamed for 15 s: a client that reads one answer after
  // another ends a "burst" with each, and trimming the heap and walking the memory map after
  // every answer took about a tenth of the server's CPU at one connection; and by then the read
  // connections the burst opened beyond the one kept (10 s) have been closed, so their caches
  // go back too. Declared before the page threads, which may end the last answer while they
  // wind down.
  std::pair<Context, Canceler> quit_ = WithCancel(Context::Background());
  // The pieces of streamed answers, kept from one answer to the next until the burst's release
  // empties it. With eight answers at once (a client per core) 32 kept pieces still let a few
  // go back to the kernel and fault in again per hundred answers; 64 (4 MiB) none.
  http::PiecePool pieces_{kKeptPieces};
  std::atomic<bool> release_pending_{false};
  BurstCounter streams_{[this] { ReleaseWhenQuiet(); }};
  // Runs the release; it reads streams_, and page threads winding down may still start it.
  TaskGroup release_{std::chrono::seconds(20), 1};

  // The threads that read the pages of streamed answers: as many as may be inside the gate, so
  // that a flood of long answers queues its pages instead of parking a thread per answer. Both
  // come after the service, which the pages read, and go before it. They end 20 s after the
  // last page they read, so that a burst's threads (and their stacks) are gone well within a
  // minute of it.
  TaskGroup pages_{std::chrono::seconds(20), HeavyReads()};

  static constexpr std::size_t kKeptPieces = 64;

  static std::size_t HeavyReads() { return std::max(2u, std::thread::hardware_concurrency()); }

  void ReleaseWhenQuiet() {
    if (release_pending_.exchange(true)) return;
    release_.Go([this] {
      (void)quit_.first.WaitFor(std::chrono::seconds(15));
      // Cleared before the count is read: an answer that ends after this asks again.
      release_pending_ = false;
      if (streams_.InFlight() == 0) {
        pieces_.Empty();
        platform::runtimetune::ReleaseFreeMemory();
      }
    });
  }
};

}  // namespace keldra::metrics::kind
