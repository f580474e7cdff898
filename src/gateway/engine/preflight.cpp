#include "gateway/engine/preflight.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "gateway/engine/docker_networks.h"
#include "gateway/engine/errors.h"
#include "gateway/engine/node_health.h"
#include "gateway/engine/service.h"
#include "lib/base/strings.h"

namespace keldra::gateway::engine {

namespace {

// Host ports held by containers other than this system's own proxy; an Engine that cannot be
// asked holds none. The ports the own proxy publishes go into `own`.
std::map<std::int64_t, std::string> DockerPortOwners(const Context& ctx, const DockerDaemon& daemon,
                                                     const std::string& project,
                                                     std::set<std::int64_t>& own) {
  std::map<std::int64_t, std::string> held;
  auto client = dockerclient::Client::New(daemon ? daemon() : dockerclient::Options{});
  if (!client) return held;
  auto [bounded, cancel] = WithTimeout(ctx, kDockerTimeout);
  auto containers = (*client)->ListContainers(bounded, false, false);
  cancel();
  (*client)->CloseIdleConnections();
  if (!containers) return held;
  for (const auto& c : *containers) {
    auto label = [&](const char* key) {
      auto it = c.Labels.find(key);
      return it != c.Labels.end() ? it->second : std::string();
    };
    if (label("com.docker.compose.project") == project &&
        label("com.docker.compose.service") == "traefik") {
      for (const auto& p : c.Ports) {
        if (p.PublicPort != 0) own.insert(p.PublicPort);
      }
      continue;
    }
    std::string name = "a container";
    if (!c.Names.empty()) {
      name = c.Names.front();
      if (name.starts_with('/')) name.erase(0, 1);
    }
    for (const auto& p : c.Ports) {
      if (p.PublicPort != 0) held[p.PublicPort] = name;
    }
  }
  return held;
}

// The holder a port of the machine's listening sockets has when no container publishes it.
constexpr const char* kMachineProcess = "a process on this machine (not a container)";

// Marks the ports still free that the machine listens on, apart from `spared`; a machine whose
// sockets cannot be read leaves them as they are.
void MachinePortOwners(const std::function<Result<std::set<int>>()>& listening,
                       const std::set<std::int64_t>& spared, std::vector<PreflightPort>& ports) {
  if (!listening) return;
  auto held = listening();
  if (!held) return;
  for (PreflightPort& p : ports) {
    if (p.Free && !spared.contains(p.Port) && held->contains(static_cast<int>(p.Port))) {
      p.Free = false;
      p.By = kMachineProcess;
    }
  }
}

}  // namespace

nlohmann::ordered_json ToJson(const Preflight& p) {
  auto check = [](const PreflightCheck& c) {
    nlohmann::ordered_json j{{"name", c.Name}, {"ok", c.OK}};
    if (!c.Note.empty()) j["note"] = c.Note;
    return j;
  };
  nlohmann::ordered_json j;
  j["ready"] = p.Ready;
  if (!p.ManageKind.empty()) j["manage_kind"] = p.ManageKind;
  j["mode"] = p.Mode;
  j["ports"] = nlohmann::ordered_json::array();
  for (const auto& port : p.Ports) {
    nlohmann::ordered_json e{{"port", port.Port}, {"free", port.Free}};
    if (!port.By.empty()) e["by"] = port.By;
    j["ports"].push_back(std::move(e));
  }
  if (!p.Networks.empty()) {
    j["networks"] = nlohmann::ordered_json::array();
    for (const auto& n : p.Networks) j["networks"].push_back(check(n));
  }
  if (p.DynamicDir) j["dynamic_dir"] = check(*p.DynamicDir);
  j["certs_replicated"] = p.CertsReplicated;
  if (!p.Problems.empty()) j["problems"] = p.Problems;
  return j;
}

PreflightCheck CheckDynamicDir(const std::string& configured) {
  PreflightCheck c{.Name = std::string(strings::Trim(configured))};
  if (c.Name.empty()) {
    c.Note = "no dynamic directory configured";
    return c;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(c.Name, ec) || ec) {
    c.Note = "not found on this node — mount it (read-write) into keldra";
    return c;
  }
  auto suffix = NewRouteID();
  if (!suffix) {
    c.Note = "not writable";
    return c;
  }
  std::filesystem::path probe = std::filesystem::path(c.Name) / (".kd-preflight-" + *suffix);
  // A fresh name, created exclusively: the probe never opens what someone placed there.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    c.Note = "not writable";
    return c;
  }
  ::close(fd);
  std::filesystem::remove(probe, ec);
  c.OK = true;
  return c;
}

Result<Preflight> Service::Preflight(const Context& ctx) {
  if (deps_.Config == nullptr) return Failf("gateway: no configuration store");
  auto cfg = LoadConfig(ctx, *deps_.Config);
  if (!cfg) return Fail(cfg.error());
  engine::Preflight p{.Mode = cfg->Mode};
  // A gateway not set up yet is checked in the mode its form starts from: the one this node can
  // run.
  std::optional<Capabilities> caps;
  if (deps_.Mat != nullptr) caps = NodeCapabilities(ctx);
  if (p.Mode.empty()) {
    p.Mode = caps && caps->CanManage ? kGatewayManaged : kGatewayExternal;
  }

  std::vector<std::int64_t> ports = {80, 443};
  if (deps_.Repo != nullptr) {
    if (auto routes = deps_.Repo->List(ctx)) {
      for (const Route& r : *routes) {
        if (r.Enabled && r.IsStream() && r.ListenPort > 0) ports.push_back(r.ListenPort);
      }
    }
  }
  const bool gateway_node = deps_.Mat != nullptr && deps_.Mat->Status().IsGatewayNode;
  if (auto node = CheckGatewayNode(ctx, *cfg, deps_.Hosts, std::chrono::system_clock::now());
      node && node->State != "ok") {
    p.Problems.push_back(node->Message);
  }

  if (p.Mode == kGatewayExternal) {
    p.DynamicDir = CheckDynamicDir(cfg->DynamicDir);
    if (!p.DynamicDir->OK) p.Problems.push_back("external Traefik directory " + p.DynamicDir->Note);
  } else if (caps) {
    p.ManageKind = caps->ManageKind;
    if (caps->ManageKind.empty()) p.Problems.push_back(caps->ManageReason);
    if (caps->ManageKind == "docker") {
      // A container publishing a port shows there by name; a port no container publishes may
      // still be held by a process of the machine, which Docker does not know of.
      std::set<std::int64_t> own;
      auto held = DockerPortOwners(ctx, deps_.Docker, deps_.Project, own);
      for (std::int64_t port : ports) {
        auto it = held.find(port);
        p.Ports.push_back(it == held.end() ? PreflightPort{.Port = port, .Free = true}
                                           : PreflightPort{.Port = port, .By = it->second});
      }
      MachinePortOwners(deps_.ListeningPorts, own, p.Ports);
      if (!cfg->DockerNetworks.empty()) {
        auto listed = ListDockerNetworks(ctx, deps_.Docker, deps_.Project);
        for (const std::string& name : cfg->DockerNetworks) {
          bool found = listed && std::ranges::any_of(*listed, [&](const DockerNetwork& n) {
                         return n.Name == name;
                       });
          if (found) {
            p.Networks.push_back({.Name = name, .OK = true});
          } else {
            p.Networks.push_back({.Name = name, .Note = "no such Docker network on this node"});
            p.Problems.push_back("Docker network " + name + " does not exist here");
          }
        }
      }
    }
  }
  for (const auto& port : p.Ports) {
    if (!port.Free) p.Problems.push_back(fmt::format("port {} is taken by {}", port.Port, port.By));
  }
  // No copy of the certificate store is kept on other nodes yet, so only the gateway node,
  // which holds the store itself, has it.
  p.CertsReplicated = gateway_node;
  p.Ready = p.Problems.empty();
  return p;
}

}  // namespace keldra::gateway::engine
