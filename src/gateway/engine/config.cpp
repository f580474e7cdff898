/*
 * Loads the stored gateway configuration, finds what is wrong with a directory meant for the
 * gateway's files, and adapts three cluster objects to the engine's own interfaces. The adapters
 * add no logic: a call goes straight to the wrapped object or to the matching submit function, and
 * its result comes back as it is. Their classes stay in the unnamed namespace, so callers obtain
 * them through the factories at the end, as owned pointers to the interfaces.
 */
#include "gateway/engine/config.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "cluster/hosts/repository.h"
#include "cluster/raft/config_store.h"
#include "cluster/raft/replicator.h"
#include "gateway/model/commands.h"
#include "lib/base/path.h"
#include "lib/base/strings.h"

namespace keldra::gateway::engine {

Result<Config> LoadConfig(const Context& ctx, const ConfigStore& store) {
  auto text = store.Get(ctx);
  // A failed read is returned as it came, so a caller can tell it from text that was read but does
  // not parse.
  if (!text) return Fail(text.error());
  return ParseConfig(*text);
}

std::string DynamicDirProblem(std::string_view dir) {
  if (!path::IsAbs(dir)) {
    return fmt::format("dynamic_dir {} must be an absolute path", strings::Quoted(dir));
  }
  // This has to come before the prefix test below: "/srv/../proc" does not begin with "/proc" and
  // would pass it.
  if (path::Clean(dir) != dir) {
    return fmt::format(
        "dynamic_dir {} must be a clean path (no \"..\", \".\", doubled or trailing slash)",
        strings::Quoted(dir));
  }
  if (dir == "/") return "dynamic_dir must not be the root directory";
  for (std::string_view kernel : {"/proc", "/sys", "/dev"}) {
    // Equality is tested first, so a dir that gets to the index is longer than kernel and the
    // character exists. Asking for the slash keeps siblings apart: "/dev/shm" is refused,
    // "/devices" is not.
    if (dir == kernel || (dir.starts_with(kernel) && dir[kernel.size()] == '/')) {
      return fmt::format("dynamic_dir {} lies in {}, which is not a place for files",
                         strings::Quoted(dir), kernel);
    }
  }
  struct stat st {};
  // The copy supplies the terminating null that a string_view does not promise. A failing stat, as
  // for a directory not made yet, is no problem here; only an existing path of another kind is
  // refused.
  if (::stat(std::string(dir).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return fmt::format("dynamic_dir {} is not a directory", strings::Quoted(dir));
  }
  return "";
}

namespace {

class ClusterConfig final : public ConfigStore {
 public:
  explicit ClusterConfig(const cluster::raft::ClusterConfigStore& store) : store_(store) {}
  Result<std::string> Get(const Context& ctx) const override { return store_.Get(ctx); }
  Status Set(const Context& ctx, std::string_view text) const override {
    return store_.Set(ctx, text);
  }

 private:
  // Held by value, so this adapter has its own copy of the store object, while the two below refer
  // to objects that must outlive them.
  cluster::raft::ClusterConfigStore store_;
};

class Hosts final : public HostSource {
 public:
  explicit Hosts(cluster::hosts::Repository& repo) : repo_(repo) {}
  Result<cluster::hosts::Host> ByID(const Context& ctx, std::uint64_t id) const override {
    return repo_.GetHostByID(ctx, id);
  }
  Result<cluster::hosts::Host> ByMAC(const Context& ctx, std::string_view mac) const override {
    return repo_.GetHostByMacAddress(ctx, mac);
  }
  Result<std::vector<cluster::hosts::Host>> List(const Context& ctx) const override {
    return repo_.GetAllHosts(ctx);
  }

 private:
  cluster::hosts::Repository& repo_;
};

class Cluster final : public Replicator {
 public:
  explicit Cluster(cluster::raft::Replicator& repl) : repl_(repl) {}
  bool Enabled() const override { return repl_.Enabled(); }
  Status SubmitGatewayRouteUpsert(const Context& ctx, const Route& route) override {
    return SubmitRouteUpsert(ctx, repl_, route);
  }
  Status SubmitGatewayRouteDelete(const Context& ctx, std::string_view route_id) override {
    return SubmitRouteDelete(ctx, repl_, route_id);
  }
  Status SubmitGatewayBlockUpsert(const Context& ctx, const Block& block) override {
    return SubmitBlockUpsert(ctx, repl_, block);
  }
  Status SubmitGatewayBlockDelete(const Context& ctx, std::string_view block_id) override {
    return SubmitBlockDelete(ctx, repl_, block_id);
  }

 private:
  cluster::raft::Replicator& repl_;
};

}  // namespace

std::unique_ptr<ConfigStore> NewClusterConfigStore(const cluster::raft::ClusterConfigStore& store) {
  return std::make_unique<ClusterConfig>(store);
}
std::unique_ptr<HostSource> NewHostSource(cluster::hosts::Repository& repo) {
  return std::make_unique<Hosts>(repo);
}
std::unique_ptr<Replicator> NewReplicator(cluster::raft::Replicator& repl) {
  return std::make_unique<Cluster>(repl);
}

}  // namespace keldra::gateway::engine
