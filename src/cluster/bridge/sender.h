#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/bridge/codec.h"
#include "cluster/bridge/envelope.h"
#include "cluster/bridge/picker.h"
#include "cluster/raft/fsm.h"
#include "cluster/raft/service.h"
#include "lib/base/context.h"
#include "lib/httpclient/httpclient.h"
#include "lib/log/logger.h"
#include "lib/record/field.h"

namespace keldra::cluster::bridge {

struct SenderSnapshot {
  std::chrono::system_clock::time_point LastShipAt{};
  std::string LastShipErr;
  std::uint64_t ShippedTotal = 0;
  std::size_t Pending = 0;
  bool UplinkOnly = false;
};
constexpr auto Fields(record::Of<SenderSnapshot>) {
  using R = SenderSnapshot;
  return std::tuple{record::F<WireTime>("last_ship_at", &R::LastShipAt),
                    record::F("last_ship_err", &R::LastShipErr, record::kOmitEmpty),
                    record::F("shipped_total", &R::ShippedTotal), record::F("pending", &R::Pending),
                    record::F("uplink_only", &R::UplinkOnly)};
}
nlohmann::ordered_json ToJson(const SenderSnapshot& s);

// Ships the entries this cluster applies, and those handed in, to a node of the other cluster
// in signed, compressed batches: within 250 ms of the first entry, or at once at 50. Only the
// leader ships; a failed shipment backs off (1 s doubling to 60 s, with jitter) keeping at most
// the newest 200 entries.
class Sender {
 public:
  using Post = std::function<Result<httpclient::Response>(const httpclient::Request&)>;
  using Reconcile = std::function<void(const Context&)>;

  Sender(log::Logger logger, raft::Service* svc, raft::ApplyEventQueue* events,
         std::shared_ptr<Picker> picker, std::string secret, std::string cluster_id,
         std::string node_id, Post post = httpclient::Do);

  Sender& WithFederation(SecretCodec codec, std::function<bool()> globals_ready);
  Sender& WithReconcile(Reconcile reconcile);
  Sender& WithUplinkOnly(bool uplink_only);
  // Shorter periods for tests.
  Sender& WithTiming(std::chrono::nanoseconds flush_every,
                     std::chrono::nanoseconds first_reconcile);

  void Run(const Context& ctx);
  // Hands assembled entries to the loop without waiting; beyond 4096 waiting entries the new
  // ones are lost (and logged).
  void Enqueue(std::vector<Envelope> entries);
  SenderSnapshot Snapshot() const;
  // Entries dropped by the buffer limit since the last call: what the other cluster will not
  // get from the log, so the caller sends the current records instead.
  std::uint64_t TakeDropped() { return dropped_unsent_.exchange(0); }

 private:
  bool ShouldShip(const raft::Command& cmd) const;
  void Add(Envelope e, const Context& ctx);
  void Flush(const Context& ctx);
  Status ShipBatch(const Context& ctx);
  void ApplyBufferLimit();
  void TriggerReconcile(const Context& ctx);

  log::Logger logger_;
  raft::Service* svc_;
  raft::ApplyEventQueue* events_;
  std::shared_ptr<Picker> picker_;
  std::string secret_, cluster_id_, node_id_;
  Post post_;
  std::chrono::nanoseconds flush_every_{std::chrono::milliseconds(250)};
  std::chrono::nanoseconds first_reconcile_{std::chrono::seconds(15)};
  bool uplink_only_ = false;
  Reconcile reconcile_;
  SecretCodec codec_;
  std::function<bool()> globals_ready_;
  std::atomic<bool> gzip_disabled_{false};
  std::atomic<std::uint64_t> dropped_unsent_{0};

  mutable std::mutex mu_;
  SenderSnapshot status_;
  bool failing_ = false;

  std::mutex extra_mu_;
  std::deque<Envelope> extra_;

  // Owned by the running loop.
  std::vector<Envelope> batch_;
  std::chrono::steady_clock::time_point backoff_until_{};
  std::chrono::nanoseconds backoff_{0};
  std::string last_logged_err_;
  std::chrono::steady_clock::time_point last_err_log_{};
  std::uint64_t dropped_since_log_ = 0, dropped_total_ = 0;
  std::chrono::steady_clock::time_point last_drop_log_{};
  bool drop_logged_ = false;
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Task> reconciles_;
};

// The next wait after a failure: 1 s, then double, at most 60 s, give or take a quarter.
std::chrono::nanoseconds NextBackoff(std::chrono::nanoseconds previous, double unit_random);

}  // namespace keldra::cluster::bridge
