#pragma once

#include <string>
#include <string_view>

namespace keldra::env {

// The first executable regular file of that name in the directories of PATH, as execvp would
// find it; empty when there is none.
std::string FindExecutable(std::string_view name);

}  // namespace keldra::env
