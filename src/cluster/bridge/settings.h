#pragma once

#include <span>

#include "platform/settings/row.h"

namespace keldra::cluster::bridge {

// The rows that fill the bridge's record (`raft::RaftBridgeConfig`, options.h) from the
// environment, each naming the member it fills.
std::span<const platform::settings::Setting> SettingRows();

}  // namespace keldra::cluster::bridge
