#include "testing/access_log.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace keldra::testing {

std::string AccessLog::Line(const Request& r) {
  nlohmann::ordered_json j;
  j["ClientAddr"] = r.client;
  auto colon = r.client.rfind(':');
  std::string host = r.client.substr(0, colon);
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  j["ClientHost"] = host;
  j["DownstreamStatus"] = r.status;
  j["Duration"] = 1234567;
  j["RequestHost"] = r.host;
  j["RequestMethod"] = r.method;
  j["RequestPath"] = r.path;
  j["RequestProtocol"] = "HTTP/1.1";
  j["RequestScheme"] = r.entry_point == "websecure" ? "https" : "http";
  if (!r.router.empty()) j["RouterName"] = r.router;
  if (r.start != 0) {
    std::time_t t = static_cast<std::time_t>(r.start);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.123456789Z", &tm);
    j["StartUTC"] = buf;
  }
  j["entryPointName"] = r.entry_point;
  j["level"] = "info";
  j["msg"] = "";
  j["request_User-Agent"] = r.user_agent;
  return j.dump();
}

std::vector<std::string> AccessLog::ScannerPattern(const std::string& client, std::int64_t start) {
  std::vector<std::string> out;
  const char* paths[] = {"/.env",
                         "/.git/config",
                         "/wp-login.php",
                         "/phpmyadmin/",
                         "/actuator/env",
                         "/server-status",
                         "/cgi-bin/luci",
                         "/vendor/phpunit/phpunit.php",
                         "/.aws/credentials",
                         "/xmlrpc.php",
                         "/owa/auth/logon.aspx",
                         "/solr/admin/"};
  int i = 0;
  for (const char* p : paths) {
    Request r;
    r.client = client + ":" + std::to_string(50000 + i);
    r.path = p;
    r.status = 404;
    r.user_agent = "zgrab/0.x";
    r.start = start + i;
    // Half of the probes name hosts the gateway does not serve.
    if (i % 2 == 1) {
      r.host = "203.0.113." + std::to_string(i);
      r.router = "";
    }
    out.push_back(Line(r));
    ++i;
  }
  return out;
}

std::vector<std::string> AccessLog::NormalPattern(const std::string& client, std::int64_t start) {
  std::vector<std::string> out;
  const char* paths[] = {"/",          "/assets/app.js",    "/assets/app.css",
                         "/api/items", "/api/items/1",      "/favicon.ico",
                         "/login",     "/api/items?page=2", "/missing",
                         "/",          "/api/me",           "/settings"};
  int i = 0;
  for (const char* p : paths) {
    Request r;
    r.client = client + ":" + std::to_string(41000 + i);
    r.path = p;
    r.status = std::string(p) == "/missing" || std::string(p) == "/favicon.ico" ? 404 : 200;
    r.start = start + i;
    out.push_back(Line(r));
    ++i;
  }
  return out;
}

void AccessLog::Append(const std::vector<std::string>& lines) const {
  std::string bytes;
  for (const auto& l : lines) bytes += l + "\n";
  AppendRaw(bytes);
}

void AccessLog::AppendRaw(const std::string& bytes) const {
  std::ofstream f(path_, std::ios::binary | std::ios::app);
  f << bytes;
  f.flush();
  if (!f) throw std::runtime_error("cannot append to " + path_);
}

void AccessLog::Rotate() const {
  std::filesystem::rename(path_, path_ + ".1");
  std::ofstream(path_, std::ios::binary | std::ios::trunc).flush();
}

void AccessLog::Truncate() const { std::filesystem::resize_file(path_, 0); }

}  // namespace keldra::testing
