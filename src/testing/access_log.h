#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace keldra::testing {

// Writes Traefik 3 JSON access-log lines the way the proxy does, for tests and benchmarks of the
// connection tracker: single requests, a scanner's and a normal user's pattern, rotation and a
// line written in two parts.
class AccessLog {
 public:
  struct Request {
    std::string client = "198.51.100.7:40000";  // ClientAddr, as the proxy logs it
    std::string host = "app.example.com";
    std::string method = "GET";
    std::string path = "/";
    int status = 200;
    std::string router = "kd-ab12cd34ef56@file";  // empty: no router matched
    std::string entry_point = "websecure";
    std::string user_agent = "Mozilla/5.0";
    std::int64_t start = 0;  // seconds since the epoch; 0 leaves StartUTC out
  };

  explicit AccessLog(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  static std::string Line(const Request& r);
  // A vulnerability scanner: probes of well-known paths on routed and unrouted hosts.
  static std::vector<std::string> ScannerPattern(const std::string& client, std::int64_t start);
  // Someone using an application: pages and assets that mostly succeed.
  static std::vector<std::string> NormalPattern(const std::string& client, std::int64_t start);

  void Append(const std::vector<std::string>& lines) const;
  void Append(const Request& r) const { Append(std::vector<std::string>{Line(r)}); }
  // Writes the first part of a line without its end, and later the rest.
  void AppendRaw(const std::string& bytes) const;
  // Moves the file aside as logrotate does and starts a new, empty one.
  void Rotate() const;
  void Truncate() const;

 private:
  std::string path_;
};

}  // namespace keldra::testing
