#pragma once

#include "platform/envvars/names.h"

// The configuration's own spelling of the variable names (config::var::kAddr).
namespace keldra::app::config {
namespace var = platform::envvars;
}  // namespace keldra::app::config
