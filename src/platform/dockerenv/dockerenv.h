#pragma once

#include <string>

namespace keldra::platform::dockerenv {

// True when the process runs inside a container: "<root>/.dockerenv" exists, or
// "<root>/proc/self/cgroup" can be read and mentions "docker". Evaluated anew on every call. The
// root is "/" in the server; tests point it at a fixture tree.
bool Running(const std::string& root = "/");

// The server's data directory: `configured` (KELDRA_DATA_DIR) as it is when not empty, else
// /app/data inside a container, else "data" under the working directory. The server and the
// commands that find its files there share this one rule.
std::string DataDir(const std::string& configured, const std::string& root = "/");

}  // namespace keldra::platform::dockerenv
