#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cluster/raft/options.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace keldra::platform::setup {
class ConfigWriter;
}  // namespace keldra::platform::setup

namespace keldra::cluster::raft {

// What start-up and shut-down ask of this node's membership of a cluster: the consensus
// settings it started under, the token secrets it signs with, and the moments only start-up
// knows (the secrets agreed before the server serves, the hook after a later activation, the
// loops' context, the close). The cluster node provides it; the root finds it by type and names
// no subsystem.
class Membership {
 public:
  virtual ~Membership() = default;

  // The consensus settings as the server started with them, and as the running layer has them
  // now (the layer's own may differ since a start, join or re-attach).
  virtual const RaftConfig& BootConfig() const = 0;
  virtual RaftConfig CurrentRaftConfig() const = 0;
  // True while no cluster runs; otherwise only on a caught-up leader.
  virtual bool MayMintClusterState() const = 0;
  virtual bool IsFederationHub() const = 0;

  // The access-token signing secret in force, and the one the environment gave at start.
  virtual std::string CurrentClusterHMACSecret() const = 0;
  virtual std::vector<std::string> BootSecrets() const = 0;
  virtual void SetClusterHMACSecret(std::string secret) = 0;
  // A server started without token secrets gets these as its start-up pair (and signs with them
  // until the cluster's arrive); false, and nothing changes, when it already has a pair.
  virtual bool SetMissingBootSecrets(const std::string& jwt, const std::string& refresh) = 0;
  // At start, with the layer configured: the token secrets the cluster shares when its
  // configuration holds them, else the local pair (which a leader first puts into the log). A
  // failed seeding answers the local pair with its error.
  struct BootSecretsResult {
    std::string jwt, refresh;
    Status err;
  };
  virtual BootSecretsResult BootstrapClusterSecrets(const Context& ctx, const std::string& jwt,
                                                    const std::string& refresh) = 0;

  // Run after every later successful activation (not one made before it was set).
  virtual void SetPostActivateHook(std::function<void()> hook) = 0;
  // Starts the cluster's loops once; they follow whatever layer is active and end with `ctx`.
  virtual void SetAppContext(const Context& ctx) = 0;
  // Closes the consensus layer at shut-down; the database stays open.
  virtual Status Close() = 0;
};

// What the process hands this node's membership: the address its HTTP is reached at, and its
// hooks into the settings file and the deployment controller's desired state.
struct MembershipHooks {
  // The address whose port browsers and the cluster's other nodes reach this server's HTTP at:
  // the published port in a stack, else the listen address.
  std::string http_addr;
  // Whether that HTTP is served over TLS.
  bool tls = true;
  // The process's own writer of the settings file, through which the cluster's identity and
  // settings are recorded; null when the process has none (tests), and then nothing is written.
  platform::setup::ConfigWriter* settings_file = nullptr;
  // In place of the writes through `settings_file` (a test's record of them): records the
  // identity an activation ran with (cluster id, node id), and sets variables of the settings
  // file (an empty value clears one).
  std::function<void(const std::string& cluster_id, const std::string& node_id)> persist_identity;
  std::function<Status(const std::map<std::string, std::string>&)> write_env;
  // Hands the machine's new IPv4 address to the deployment controller's desired state (inside
  // a controller-run stack; elsewhere it files nothing and reports false).
  std::function<Result<bool>(const std::string& ipv4)> request_ipv4;
};

}  // namespace keldra::cluster::raft
