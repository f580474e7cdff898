#pragma once

#include <string>
#include <string_view>

namespace keldra::app::server {

// The environment variable with blanks trimmed at both ends, or the fallback when that leaves
// nothing.
std::string getEnvOr(std::string_view name, std::string_view fallback);

}  // namespace keldra::app::server
