#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace keldra::cluster::raft {
class Service;
}  // namespace keldra::cluster::raft

namespace keldra::app::clusternode {

// This node's token-signing secrets: the access-token secret in force (the cluster's once this
// node has adopted it), the start-up pair the environment gave, and the key the cluster's token
// secrets are sealed under at rest. The seal key is this node's start-up secret: it stays the
// same for the node's life, while the secret in force changes when the cluster's is adopted.
// Safe from any thread; its own lock, since the appliers read the seal key while an activation
// is under way.
class Secrets {
 public:
  Secrets(std::string jwt, std::string refresh);

  std::string Current() const;
  // The start-up access-token secret, under which older sealed data still opens.
  std::vector<std::string> Boot() const;
  std::pair<std::string, std::string> BootPair() const;
  std::string SealKey() const;
  // Puts a new secret in force; an empty one is ignored.
  void Adopt(std::string secret);
  // A server started without token secrets gets these as its start-up pair (and signs with them
  // until the cluster's arrive); false, and nothing changes, when it already has a pair.
  bool SetMissing(const std::string& jwt, const std::string& refresh);

 private:
  mutable std::mutex mu_;
  std::string current_;
  std::string boot_jwt_;
  std::string boot_refresh_;
  std::string seal_key_;
};

// This node's identity: the cluster and node id while the consensus layer runs with both set;
// otherwise "standalone-<host>" and <host>, the machine's stable name (asked only then).
std::pair<std::string, std::string> NodeIdentity(const cluster::raft::Service& raft,
                                                 const std::function<std::string()>& host_name);
// True while the consensus layer is off; otherwise only on a caught-up leader.
bool MayMintClusterState(const cluster::raft::Service& raft);
// True while the layer is off; otherwise once this node has applied up to the commit index.
bool LogCaughtUp(const cluster::raft::Service& raft);

}  // namespace keldra::app::clusternode
