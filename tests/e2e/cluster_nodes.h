// Cluster nodes for the end-to-end tests: real keldra processes on free loopback ports, and the
// small helpers the cluster tests share.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "client.h"
#include "testing/ports.h"

namespace keldra::e2e {

using namespace std::chrono_literals;

struct Node {
  testing::TempDir dir;
  int port = 0;
  int raft_port = 0;
  std::unique_ptr<testing::Process> proc;

  void Start(std::map<std::string, std::string> env) {
    port = testing::FreePort();
    raft_port = testing::FreePort();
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

inline std::string SuffrageOf(const nlohmann::json& status, const std::string& id) {
  for (const auto& p : status["status"].value("peers", nlohmann::json::array())) {
    if (p.value("id", "") == id) return p.value("suffrage", "");
  }
  return "";
}

}  // namespace keldra::e2e
