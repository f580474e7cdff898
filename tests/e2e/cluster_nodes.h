// Cluster nodes for the end-to-end tests: real keldra processes on free loopback ports, and the
// small helpers the cluster tests share.
#pragma once

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "client.h"
#include "lib/crypto/base64.h"
#include "lib/crypto/ed25519.h"
#include "testing/ports.h"

namespace keldra::e2e {

using namespace std::chrono_literals;

struct Node {
  testing::TempDir dir;
  int port = 0;
  int raft_port = 0;
  std::unique_ptr<testing::Process> proc;
  // The settings of its last start.
  std::map<std::string, std::string> settings;

  void Start(std::map<std::string, std::string> env) {
    port = testing::FreePort();
    raft_port = testing::FreePort();
    Launch(std::move(env));
  }
  // Starts the node again once it has stopped: its ports and the settings of its last start.
  void Restart() { Launch(settings); }
  void Launch(std::map<std::string, std::string> env) {
    settings = env;
    testing::ProcessOptions options;
    options.env = {{"KELDRA_DATA_DIR", dir.Path()},
                   {"ADDR", "127.0.0.1:" + std::to_string(port)},
                   {"KELDRA_TLS", "off"}};
    for (auto& [k, v] : env) options.env[k] = v;
    options.working_dir = dir.Path();
    proc = std::make_unique<testing::Process>(testing::KeldraBinary(), options);
    ASSERT_TRUE(proc->WaitForOutput("Starting server", 30s)) << proc->ErrSoFar();
    for (int i = 0; i < 400; ++i) {
      if (Conn::Dial(port)) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the node never accepted a connection\n" << proc->ErrSoFar();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string RaftAddr() const { return "127.0.0.1:" + std::to_string(raft_port); }
  Reply Call(const std::string& method, const std::string& target, const std::string& body = {},
             const HeaderList& headers = {}) {
    HeaderList h = headers;
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    auto c = Conn::Dial(port);
    return c ? c->Do(method, target, h, body) : Reply{};
  }
};

// Joins node n to the leader's cluster through n's own setup endpoint, with a join token the
// leader issued, under the node id given; the endpoint's reply.
inline Reply JoinThroughSetup(Node& n, const Node& leader, const std::string& token,
                              const std::string& node_id) {
  return n.Call("POST", "/api/v1/setup/join-raft-cluster",
                nlohmann::json{{"peer_url", leader.URL()},
                               {"token", token},
                               {"node_id", node_id},
                               {"bind_addr", n.RaftAddr()},
                               {"advertise_addr", n.RaftAddr()},
                               {"advertise_url", n.URL()}}
                    .dump());
}

// The settings of a node that leads cluster c1 from its start, with these token secrets.
inline std::map<std::string, std::string> LeaderSettings(const std::string& node_id,
                                                         const std::string& jwt_secret,
                                                         const std::string& refresh_secret) {
  return {{"JWT_SECRET", jwt_secret},
          {"REFRESH_SECRET", refresh_secret},
          {"RAFT_ENABLED", "true"},
          {"RAFT_CLUSTER_ID", "c1"},
          {"RAFT_NODE_ID", node_id},
          {"RAFT_BIND_ADDR", "127.0.0.1:" + std::to_string(testing::FreePort())},
          {"RAFT_BOOTSTRAP", "true"}};
}

// Registers the node's first account, an administrator, in this browser; the answer's status.
inline int SignUpAdmin(Browser& admin) {
  return admin
      .Post("/api/v1/auth/register", R"({"email":"admin@example.com","password":"adminpass1"})")
      .status;
}

// Signs the administrator of SignUpAdmin in on browser; the answer's status.
inline int SignInAdmin(Browser& browser) {
  return browser
      .Post("/api/v1/auth/login", R"({"email":"admin@example.com","password":"adminpass1"})")
      .status;
}

// Polls until the check passes or the time is up.
inline bool Eventually(const std::function<bool()>& check, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(500ms);
  }
  return check();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}

// The headers with the node signature of `node` added, made with the private key in its file
// (unpadded base64url, as the node keeps it) over the request's cluster signature.
inline HeaderList WithNodeSignature(HeaderList headers, const std::string& key_file,
                                    const std::string& node, const std::string& signature_header,
                                    const std::string& node_signature_header) {
  std::string text = ReadFile(key_file);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  auto key = crypto::Base64URLDecode(text);
  std::string inner;
  for (const auto& [name, value] : headers) {
    if (name == signature_header) inner = value;
  }
  if (!key) return headers;
  auto sig = crypto::Ed25519Sign(*key, "kd-node-signature-v1\n" + node + "\n" + inner);
  if (sig) headers.emplace_back(node_signature_header, "v1:" + crypto::Base64URLEncode(*sig));
  return headers;
}

// The file a node's own signing key is kept in, under its data directory; empty when none is.
inline std::string NodeKeyFile(const std::string& data_dir) {
  // Files come and go under a running node (journals, snapshots): a walk that meets one gone is
  // ended, not thrown out of.
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(data_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename() == "node-signing-key") return it->path().string();
  }
  return "";
}

// Another machine for a node on this box: the same cards with another hardware address, and a
// name and machine id of its own, so that the other node does not take it for itself.
inline std::map<std::string, std::string> OtherMachine(const testing::TempDir& etc,
                                                       std::string_view mac,
                                                       std::string_view hostname) {
  etc.WriteFile("hostname", std::string(hostname) + "\n");
  // The machine id follows the hardware address: machines that shared one would all be the
  // machine a setting names by its id.
  std::string id = "5f0c1d2e3a4b4c5d8e9f";
  for (char c : mac) {
    if (c != ':') id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  id.resize(32, '0');
  etc.WriteFile("machine-id", id + "\n");
  etc.WriteFile("os-release", ReadFile("/etc/os-release"));
  return {{"LD_PRELOAD", KELDRA_OTHERNIC_PATH},
          {"KELDRA_TEST_NIC_MAC", std::string(mac)},
          {"HOST_ETC", etc.Path()}};
}

// The peers of a /api/v1/raft/status answer; none when the answer was no status at all (a read
// that failed while a node was busy), so that a polling check tries again instead of throwing.
inline nlohmann::json PeersOf(const nlohmann::json& status) {
  auto it = status.is_object() ? status.find("status") : status.end();
  if (it == status.end() || !it->is_object()) return nlohmann::json::array();
  return it->value("peers", nlohmann::json::array());
}

inline std::string SuffrageOf(const nlohmann::json& status, const std::string& id) {
  for (const auto& p : PeersOf(status)) {
    if (p.value("id", "") == id) return p.value("suffrage", "");
  }
  return "";
}

}  // namespace keldra::e2e
