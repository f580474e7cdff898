#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Whether this node can host the gateway in the configured mode: free ports, the Docker
// networks the proxy joins, the directory an external proxy reads, the certificate store.
namespace keldra::gateway::engine {

struct PreflightPort {
  std::int64_t Port = 0;
  bool Free = false;
  std::string By;  // who holds the port
};

struct PreflightCheck {
  std::string Name;
  bool OK = false;
  std::string Note;
};

struct Preflight {
  bool Ready = false;
  std::string ManageKind;
  std::string Mode;
  std::vector<PreflightPort> Ports;
  std::vector<PreflightCheck> Networks;
  std::optional<PreflightCheck> DynamicDir;
  bool CertsReplicated = false;
  std::vector<std::string> Problems;
};
nlohmann::ordered_json ToJson(const Preflight& p);

// The external proxy's dynamic directory: it must exist here and take a file.
PreflightCheck CheckDynamicDir(const std::string& configured);

}  // namespace keldra::gateway::engine
