#pragma once

#include <span>

#include "platform/settings/row.h"

namespace keldra::cluster::raft {

// The rows that fill `RaftConfig` (options.h) from the environment, each naming the member it
// fills. The bridge declares the rows of its own record beside it.
std::span<const platform::settings::Setting> SettingRows();

}  // namespace keldra::cluster::raft
