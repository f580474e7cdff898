#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "cluster/raft/config_store.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace keldra::cluster::raft {

// One cell of cluster_config behind the store interface a subsystem declares for it (the
// certificate manager's, the node-token keys', the Google settings').
template <typename StoreInterface>
class ClusterConfigCell final : public StoreInterface {
 public:
  explicit ClusterConfigCell(ClusterConfigStore cell) : cell_(std::move(cell)) {}
  Result<std::string> Get(const Context& ctx) const override { return cell_.Get(ctx); }
  keldra::Status Set(const Context& ctx, std::string_view value) const override {
    return cell_.Set(ctx, value);
  }

 private:
  ClusterConfigStore cell_;
};

}  // namespace keldra::cluster::raft
