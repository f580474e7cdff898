/*
 * Joins the consensus and bridge rows into one table, and reads the same two row sets into a
 * single RaftConfig, with the bridge's record nested in it, before the consensus directory is
 * settled.
 */
#include <vector>

#include "app/clusternode/settings.h"
#include "cluster/bridge/settings.h"
#include "cluster/raft/data_dir.h"
#include "cluster/raft/settings.h"

namespace keldra::app::clusternode {

std::span<const platform::settings::Setting> SettingRows() {
  // Held in a function static because the returned span only points at the rows and must outlive
  // the call.
  static const std::vector<platform::settings::Setting> kRows =
      platform::settings::Join({cluster::raft::SettingRows(), cluster::bridge::SettingRows()});
  return kRows;
}

BootSettings ReadBootSettings(const platform::settings::Texts& texts, const std::string& data_dir,
                              const std::string& root) {
  BootSettings boot{.raft = platform::settings::Read<cluster::raft::RaftConfig>(
                        cluster::raft::SettingRows(), texts)};
  boot.raft.Bridge = platform::settings::Read<cluster::raft::RaftBridgeConfig>(
      cluster::bridge::SettingRows(), texts);
  // Runs after the read because it needs the configured DataDir; its choice then replaces that
  // value.
  cluster::raft::RaftDataDirChoice placed =
      cluster::raft::ChooseRaftDataDir(boot.raft.DataDir, data_dir, root);
  boot.raft.DataDir = std::move(placed.dir);
  boot.moved = std::move(placed.moved);
  return boot;
}

}  // namespace keldra::app::clusternode
