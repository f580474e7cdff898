#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "lib/log/logger.h"

// Traefik keeps the certificates it obtained through ACME in one file on the gateway node. The
// replica carries a sealed copy of that file to every other node of the cluster inside the
// metric batches, so that whichever node becomes the gateway next starts Traefik with the
// certificates already issued instead of asking the authority again (and meeting its limits).
// Only the node that restores the store ever holds it in plain.
namespace keldra::gateway::engine {

class ACMEReplica {
 public:
  // `secret` returns the cluster secret in force; it is asked anew on every seal and open.
  ACMEReplica(log::Logger logger, std::string data_dir, std::function<std::string()> secret);

  // What this node adds to its metric batch: the sealed store and its digest, or an empty pair.
  // Only the gateway node sends, and only after a change or when 30 minutes have passed.
  std::pair<std::string, std::string> Outgoing(bool gateway_node,
                                               std::chrono::system_clock::time_point now);
  // Keeps a copy another node of this cluster sent, as received, once it proves to open under
  // this cluster's secret and to be the store its digest names.
  void Store(std::string_view sealed, std::string_view digest);
  // Writes the kept copy out as Traefik's store when that is missing or empty; whether it did.
  bool RestoreIfMissing();
  bool HasReplica() const;

  std::string StorePath() const;
  std::string ReplicaPath() const;

 private:
  log::Logger logger_;
  std::string data_dir_;
  std::function<std::string()> secret_;

  std::mutex mu_;
  std::string last_hash_;
  std::chrono::system_clock::time_point last_sent_{};
};

}  // namespace keldra::gateway::engine
