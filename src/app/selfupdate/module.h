#pragma once

#include "module/entry.h"

// Self-update: the running release, what the release sources report, and the hourly check that
// installs a new release when automatic updates are on.
namespace keldra::app::selfupdate {

// Its place in the module list: its rows, the update service it provides
// (platform::update::Service) and the hourly check among the tasks. It finds the root's managed
// settings, the one writer of the settings file and the running values a persisted switch sets.
module::Entry ModuleEntry();

}  // namespace keldra::app::selfupdate
