#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

// A directory holding a fake "docker" program (testing/fake_docker_cli) for tests that run the
// docker command line: put Bin() first on PATH, or run Program() by its path. Rules answer the
// calls; Calls() lists what was run.
namespace keldra::testing {

class FakeDockerCLI {
 public:
  // `binary` is the built keldra_fake_docker_cli.
  explicit FakeDockerCLI(const std::string& binary) {
    std::ofstream script(Program());
    script << "#!/bin/sh\nexec '" << binary << "' '" << dir_.Path() << "' \"$@\"\n";
    script.close();
    std::filesystem::permissions(Program(), std::filesystem::perms::owner_all);
    SetRules(nlohmann::json::array());
  }

  const std::string& Bin() const { return dir_.Path(); }
  std::string Program() const { return dir_.Join("docker"); }

  // Replaces the rules (and forgets how often each has answered).
  void SetRules(const nlohmann::json& rules) {
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
      if (e.path().extension() == ".count") std::filesystem::remove(e.path());
    }
    std::ofstream(dir_.Join("scenario.json.tmp")) << nlohmann::json{{"rules", rules}}.dump();
    std::filesystem::rename(dir_.Join("scenario.json.tmp"), dir_.Join("scenario.json"));
  }

  // Every call so far: {"argv": [...], "cwd": ..., "keldra_image": ..., "keldra_memory_limit":
  // ...}.
  std::vector<nlohmann::json> Calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.Join("calls.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  // The argument lists joined by blanks, for comparing whole sequences.
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      std::string s;
      for (const auto& a : c["argv"]) s += (s.empty() ? "" : " ") + a.get<std::string>();
      out.push_back(s);
    }
    return out;
  }
  void ClearCalls() { std::filesystem::remove(dir_.Join("calls.jsonl")); }

 private:
  TempDir dir_;
};

}  // namespace keldra::testing
