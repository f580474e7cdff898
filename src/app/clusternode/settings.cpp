#include <vector>

#include "app/clusternode/controller.h"
#include "cluster/bridge/settings.h"
#include "cluster/raft/settings.h"

namespace keldra::app::clusternode {

std::span<const platform::settings::Setting> SettingRows() {
  static const std::vector<platform::settings::Setting> kRows =
      platform::settings::Join({cluster::raft::SettingRows(), cluster::bridge::SettingRows()});
  return kRows;
}

BootSettings ReadBootSettings(const platform::settings::Texts& texts, const std::string& root) {
  BootSettings boot{.raft = platform::settings::Read<cluster::raft::RaftConfig>(
                        cluster::raft::SettingRows(), texts)};
  boot.raft.Bridge = platform::settings::Read<cluster::raft::RaftBridgeConfig>(
      cluster::bridge::SettingRows(), texts);
  config::RaftDataDirChoice data_dir = config::ChooseRaftDataDir(boot.raft.DataDir, root);
  boot.raft.DataDir = std::move(data_dir.dir);
  boot.moved = std::move(data_dir.moved);
  return boot;
}

}  // namespace keldra::app::clusternode
