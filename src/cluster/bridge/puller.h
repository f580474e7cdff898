#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "cluster/bridge/codec.h"
#include "cluster/bridge/envelope.h"
#include "cluster/bridge/picker.h"
#include "cluster/bridge/receiver.h"
#include "cluster/bridge/sender.h"
#include "cluster/raft/service.h"
#include "lib/base/context.h"
#include "lib/db/database.h"
#include "lib/httpclient/httpclient.h"
#include "lib/log/logger.h"
#include "lib/record/field.h"

namespace keldra::cluster::bridge {

struct PullerStatus {
  std::chrono::system_clock::time_point LastAt{};
  std::string LastErr;
  std::uint64_t Pulled = 0;
  std::uint64_t Cursor = 0;
};
constexpr auto Fields(record::Of<PullerStatus>) {
  return std::tuple{record::F<WireTime>("last_at", &PullerStatus::LastAt),
                    record::F("last_err", &PullerStatus::LastErr, record::kOmitEmpty),
                    record::F("pulled", &PullerStatus::Pulled),
                    record::F("cursor", &PullerStatus::Cursor)};
}
nlohmann::ordered_json ToJson(const PullerStatus& s);

// Whether this site has completed a pull from its hub (its cursor is past 0).
bool GlobalsReady(const Context& ctx, db::Database* db);

// A site's pull of the hub's shared state: every 10 s its leader asks for the global log after
// its cursor, applies the new shared entries as one batch in its own log and stores the cursor;
// after the first pull from a hub it publishes its own shared state and mirror snapshot there.
class Puller {
 public:
  // Adopts what the hub says of itself; an error refuses the hub, and nothing of this pull is
  // applied.
  using ApplyHub = std::function<Status(const Context&, const HubInfo&)>;
  using Post = std::function<Result<httpclient::Response>(const httpclient::Request&)>;

  Puller(log::Logger logger, raft::Service* svc, db::Database* db, std::shared_ptr<Picker> picker,
         std::string secret, std::string cluster_id, std::string node_id, SecretCodec codec,
         std::shared_ptr<Sender> sender, ApplyHub apply_hub, Post post = httpclient::Do);

  Puller& WithPeriod(std::chrono::nanoseconds every);

  void Run(const Context& ctx);
  Status PullOnce(const Context& ctx);
  PullerStatus GetStatus(const Context& ctx) const;

 private:
  Status SetConfig(const Context& ctx, const std::string& key, const std::string& value);
  std::string Config(const Context& ctx, const std::string& key) const;
  void PublishTo(const Context& ctx, const std::string& hub);

  log::Logger logger_;
  raft::Service* svc_;
  db::Database* db_;
  std::shared_ptr<Picker> picker_;
  std::string secret_, cluster_id_, node_id_;
  SecretCodec codec_;
  std::shared_ptr<Sender> sender_;
  ApplyHub apply_hub_;
  Post post_;
  std::chrono::nanoseconds every_{std::chrono::seconds(10)};

  mutable std::mutex mu_;
  std::chrono::system_clock::time_point last_at_{};
  std::string last_err_;
  std::uint64_t pulled_ = 0;
};

}  // namespace keldra::cluster::bridge
