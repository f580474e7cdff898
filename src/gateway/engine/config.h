#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/hosts/entities.h"
#include "gateway/model/entities.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace keldra::cluster::raft {
class ClusterConfigStore;
class Replicator;
}  // namespace keldra::cluster::raft
namespace keldra::cluster::hosts {
class Repository;
}  // namespace keldra::cluster::hosts

// What the gateway engine reads and writes besides its own tables: the replicated settings
// document, this cluster's machines, and the replicated writes of routes.
namespace keldra::gateway::engine {

// One replicated setting (the gateway configuration under "gateway_config").
class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  // Empty text and no error when nothing was ever stored.
  virtual Result<std::string> Get(const Context& ctx) const = 0;
  virtual Status Set(const Context& ctx, std::string_view text) const = 0;
};

// The gateway configuration as stored: absent is the empty configuration (the gateway off);
// unreadable JSON is "gateway: corrupt config: …". No defaults are filled in.
Result<Config> LoadConfig(const Context& ctx, const ConfigStore& store);

// Why the directory an external proxy reads may not receive the gateway's files, or empty when
// it may: it must be absolute and clean (no "..", "." or doubled or trailing slash), not "/" and
// outside the kernel's /proc, /sys and /dev; where it exists on this node it is a directory.
std::string DynamicDirProblem(std::string_view dir);

// The machines of the cluster as the gateway reads them: row 1 is this one.
class HostSource {
 public:
  virtual ~HostSource() = default;
  virtual Result<cluster::hosts::Host> ByID(const Context& ctx, std::uint64_t id) const = 0;
  virtual Result<cluster::hosts::Host> ByMAC(const Context& ctx, std::string_view mac) const = 0;
  virtual Result<std::vector<cluster::hosts::Host>> List(const Context& ctx) const = 0;
};

// The cluster-wide writes of routes; on a node in no cluster the service writes its own store.
class Replicator {
 public:
  virtual ~Replicator() = default;
  virtual bool Enabled() const = 0;
  virtual Status SubmitGatewayRouteUpsert(const Context& ctx, const Route& route) = 0;
  virtual Status SubmitGatewayRouteDelete(const Context& ctx, std::string_view route_id) = 0;
  virtual Status SubmitGatewayBlockUpsert(const Context& ctx, const Block& block) = 0;
  virtual Status SubmitGatewayBlockDelete(const Context& ctx, std::string_view block_id) = 0;
};

// The adapters over the cluster's own objects, which outlive them.
std::unique_ptr<ConfigStore> NewClusterConfigStore(const cluster::raft::ClusterConfigStore& store);
std::unique_ptr<HostSource> NewHostSource(cluster::hosts::Repository& repo);
std::unique_ptr<Replicator> NewReplicator(cluster::raft::Replicator& repl);

}  // namespace keldra::gateway::engine
