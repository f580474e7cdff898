#pragma once

#include <string>

namespace keldra::app::dockerenv {

// True when the process runs inside a container: "<root>/.dockerenv" exists, or
// "<root>/proc/self/cgroup" can be read and mentions "docker". Evaluated anew on every call. The
// root is "/" in the server; tests point it at a fixture tree.
bool Running(const std::string& root = "/");

}  // namespace keldra::app::dockerenv
