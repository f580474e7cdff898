#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/users/repository.h"
#include "cluster/hosts/repository.h"
#include "cluster/raft/fsm.h"
#include "lib/base/clock.h"
#include "lib/db/database.h"
#include "lib/log/logger.h"

namespace keldra::cluster::raft {

// The connector registry as the appliers need it, implemented over the connector repository where
// the process is composed. Without one the connector commands are accepted without writing.
class ConnectorStore {
 public:
  struct Connector {
    std::string Type, Endpoint, TokenID, SecretEnc;
    bool SkipTLSVerify = false;
    std::string Fingerprint, Config;
    bool Enabled = false;
    std::string PollerNode;
  };
  virtual ~ConnectorStore() = default;
  // The pinned polling node of the connector with this fingerprint; empty when there is none.
  virtual Result<std::string> PollerNode(const Context& ctx, std::string_view fingerprint) = 0;
  // Inserts or updates by fingerprint, keeping the row's locally kept status fields.
  virtual keldra::Status Upsert(const Context& ctx, const Connector& c) = 0;
  virtual keldra::Status DeleteByFingerprint(const Context& ctx, std::string_view fingerprint) = 0;
};

// The time the repositories of the appliers stamp rows with: the applier sets it to the
// command's time before each write, so every node stores the same times of change. Only the
// applier's thread sets it; request handlers never use repositories built over it.
class CommandClock final : public Clock {
 public:
  TimePoint Now() const override { return now_.load(); }
  void Set(TimePoint t) { now_.store(t); }

 private:
  std::atomic<TimePoint> now_{TimePoint{}};
};

// Purpose of the token signing secrets sealed into cluster_config.
inline constexpr std::string_view kPurposeClusterTokenSecrets = "cluster-token-secrets-v1";

// What the appliers write through. Repositories marked optional may be absent: their commands
// are then accepted without writing.
struct AppliersDeps {
  log::Logger* Logger = nullptr;
  db::Database* DB = nullptr;
  std::string ClusterID;
  hosts::Repository* HostRepo = nullptr;
  auth::users::UserRepository* UserRepo = nullptr;
  auth::users::RefreshTokenRepository* RefreshTokenRepo = nullptr;
  auth::users::PasskeyRepository* PasskeyRepo = nullptr;  // optional
  ConnectorStore* ConnectorRepo = nullptr;                // optional
  // Set to each command's time before its applier runs (see CommandClock).
  CommandClock* Clock = nullptr;
  // The cluster secret the token signing secrets are sealed with before they are stored: the
  // replicated configuration reaches snapshots and backups, where a plain secret would be read.
  std::function<std::string()> ClusterSecret;
  // Takes the payload of a metric batch and the cluster it came from (empty for this one); the
  // code has no applier without it.
  std::function<keldra::Status(const Context& ctx, std::string_view payload, std::string origin)>
      IngestMetricBatch;
  // Whether this node is the hub of a federation, asked at every recording so that a change of
  // bridge mode takes effect at the next entry. Absent: never a hub.
  std::function<bool()> IsHub;
};

// Builds the applier of every command code that has one and registers it with the state
// machine, each wrapped so that a hub records the shared ones in its global log; the bridge's
// batch and mirror snapshot are registered plain and apply their entries through the unwrapped
// appliers. Metric batches have an applier only when an ingester is given; the gateway's codes
// are checked and accepted without writing until the gateway exists.
void RegisterAppliers(FSM* fsm, const AppliersDeps& deps);

// Reads a token signing secret that the applier of AuthSecretSet stored ("jwt_secret",
// "refresh_secret"); empty when unset.
Result<std::string> LookupTokenSecret(const Context& ctx, db::Database& db, const std::string& key,
                                      std::string_view cluster_secret);

}  // namespace keldra::cluster::raft
