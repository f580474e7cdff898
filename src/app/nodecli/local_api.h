#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/base/result.h"

namespace keldra::app::nodecli {

// The local server's API at the loopback address.
class localAPI {
 public:
  explicit localAPI(std::string port);

  const std::string& Base() const { return base_; }
  // GET of base + path: a 2xx JSON answer, unwrapped from its non-empty `data` member.
  Result<nlohmann::json> get(std::string_view path) const;
  // Polls /health once a second until it answers or the time is up; the last failure then.
  Status waitUp(std::chrono::nanoseconds timeout) const;

 private:
  std::string base_;
};

// A command's output: standard output, and the log file too when one is named and can be opened.
class cliOut {
 public:
  cliOut(const std::string& log_path, std::string_view command);
  ~cliOut();
  cliOut(const cliOut&) = delete;
  cliOut& operator=(const cliOut&) = delete;

  void Line(std::string_view text);

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace keldra::app::nodecli
