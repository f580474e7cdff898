#pragma once

#include <optional>
#include <span>
#include <string>

#include "cluster/raft/data_dir.h"
#include "cluster/raft/options.h"
#include "platform/settings/row.h"

namespace keldra::app::clusternode {

// Its rows: the consensus layer's, then the bridge's.
std::span<const platform::settings::Setting> SettingRows();
// The consensus settings its rows give from `texts`, with the consensus directory placed by the
// server's data directory as configured (`data_dir`, empty when not; the container test under
// `root`), and what was moved.
struct BootSettings {
  cluster::raft::RaftConfig raft;
  std::optional<cluster::raft::Relocated> moved;
};
BootSettings ReadBootSettings(const platform::settings::Texts& texts, const std::string& data_dir,
                              const std::string& root = "/");

}  // namespace keldra::app::clusternode
