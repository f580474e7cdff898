/*
 * Turns route sets into values that plain equality can compare, and draws random sets to try that
 * on. GenerateRoutes fills routes from the caller's generator, Comparable sends each through
 * Normal, and Normal branches on the mode and folds spellings that mean the same into one form.
 * Both sides of a comparison must go through Comparable, since a raw route may hold blanks,
 * brackets or negative limits that its normal form lacks. The only state carried between calls is
 * the random generator passed in.
 */
#pragma once

// Test support for the reader/renderer round trip: random route sets of every mode and feature,
// and each route reduced to what the routes file can carry, so that a route read back from a
// rendered file compares equal to the route it was rendered from.

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/files/render.h"
#include "gateway/model/entities.h"
#include "lib/base/strings.h"

namespace keldra::gateway::files::testing {

// Takes off one pair of brackets, so "[fd00::8]" and "fd00::8" compare equal. The size test comes
// first because front() and back() need a non-empty string.
inline std::string Unbracketed(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// The map hands out names in byte order, so the order in which headers were written does not
// count: "X-2" before "X-10" comes out with "X-10" first.
inline std::string Lines(const std::map<std::string, std::string>& headers) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers) lines.push_back(name + ": " + value);
  return strings::Join(lines, "\n");
}

// What the routes file says of a route: the members it writes, in the form a reader gets back.
inline nlohmann::ordered_json Normal(const Route& r) {
  // Keys keep their insertion order, so the dumped text starts with the route id and Comparable's
  // sort goes by it first.
  nlohmann::ordered_json j;
  j["route_id"] = r.RouteID;
  j["mode"] = r.Mode;
  auto hosts = r.Hostnames();
  auto host_fields = [&] {
    j["domain"] = hosts.empty() ? "" : hosts[0];
    // The first host is the domain and the rest are aliases: a, b, c gives "a" and "b,c". With no
    // hosts the offset stays 0, as begin() + 1 would step past the end.
    j["aliases"] =
        strings::Join(std::vector(hosts.begin() + (hosts.empty() ? 0 : 1), hosts.end()), ",");
  };
  if (r.IsStream()) {
    // Anything but "udp" counts as tcp, the empty protocol included. The scheme is taken from the
    // protocol too, so a stream's own TargetScheme never matters here.
    std::string protocol = r.Protocol == "udp" ? "udp" : "tcp";
    j["protocol"] = protocol;
    j["target_scheme"] = protocol;
    j["listen_port"] = r.ListenPort;
    j["target_host"] = Unbracketed(r.TargetHost);
    j["target_port"] = r.TargetPort;
    j["extra_targets"] = strings::Join(r.ExtraServers(), "\n");
    return j;
  }
  host_fields();
  if (r.IsPassthrough()) {
    j["target_host"] = Unbracketed(r.TargetHost);
    // Zero or a negative port stands for 443, so a route that leaves it unset equals one that
    // names 443.
    j["target_https_port"] = r.TargetHTTPSPort > 0 ? r.TargetHTTPSPort : 443;
    j["target_port"] = r.TargetPort;
    return j;
  }
  j["tls"] = r.TLS;
  if (r.IsRedirect()) {
    std::string url(strings::Trim(r.RedirectURL));
    if (r.RedirectPreservePath) {
      while (url.ends_with('/')) url.pop_back();
    }
    j["redirect_url"] = url;
    j["redirect_permanent"] = r.RedirectPermanent;
    j["redirect_preserve_path"] = r.RedirectPreservePath;
    return j;
  }
  std::string scheme = r.TargetScheme.empty() ? "http" : r.TargetScheme;
  bool https = scheme == "https";
  auto prefixes = r.PathPrefixes();
  j["path_prefix"] = strings::Join(prefixes, ",");
  j["target_scheme"] = scheme;
  j["target_host"] = Unbracketed(r.TargetHost);
  j["target_port"] = r.TargetPort;
  j["extra_targets"] = strings::Join(r.ExtraServers(), "\n");
  // Certificate checking and server name count only for an https target; the generator sets them
  // for other schemes as well, and there they reduce to false and "".
  j["skip_verify"] = https && r.TargetInsecureSkipVerify;
  j["server_name"] = https ? std::string(strings::Trim(r.TargetServerName)) : "";
  // Negative means no limit here as zero does, so -1 and 0 give the same form; the limits below
  // follow suit.
  j["upstream_timeout"] = std::max<std::int64_t>(r.UpstreamTimeoutSeconds, 0);
  std::int64_t interval = r.EffectiveHealthCheckInterval();
  // A health path without a positive effective interval is dropped.
  j["health_path"] = interval > 0 ? std::string(strings::Trim(r.HealthCheckPath)) : "";
  j["health_interval"] = interval;
  j["sticky"] = r.Sticky;
  j["basic_auth"] = strings::Join(SplitLines(r.BasicAuthUsers), "\n");
  j["ip_allow_list"] = strings::Join(SplitCSV(r.IPAllowList), ",");
  j["max_conns"] = std::max<std::int64_t>(r.MaxConnsPerIP, 0);
  j["rate_limit"] = std::max<std::int64_t>(r.RateLimitRPS, 0);
  j["max_body"] = std::max<std::int64_t>(r.MaxBodyBytes, 0);
  j["retry"] = std::max<std::int64_t>(r.RetryAttempts, 0);
  j["read_only"] = r.ReadOnly;
  j["compress"] = r.Compress;
  j["strip_prefix"] = r.StripPrefix && !prefixes.empty();
  std::string add(strings::Trim(r.AddPrefix));
  // Adding "/" changes nothing, so it equals no prefix at all; " /b " is trimmed to "/b".
  j["add_prefix"] = add == "/" ? "" : add;
  std::string auth(strings::Trim(r.ForwardAuthURL));
  j["forward_auth"] = auth;
  j["forward_auth_headers"] =
      auth.empty() ? "" : strings::Join(SplitCSV(r.ForwardAuthResponseHeaders), ",");
  j["forward_auth_trust"] = !auth.empty() && r.ForwardAuthTrustForwardHeader;
  std::string host_value(strings::Trim(r.HostHeaderValue));
  // Custom mode without a value falls through to "", the same form as "keep" or an unset mode.
  if (r.HostHeaderMode == "custom" && !host_value.empty()) {
    j["host_header"] = "custom " + host_value;
  } else {
    j["host_header"] = r.HostHeaderMode == "upstream" ? "upstream" : "";
  }
  j["request_headers"] = Lines(ParseHeaderLines(r.RequestHeaders));
  j["response_headers"] = Lines(ParseHeaderLines(r.ResponseHeaders));
  j["security_headers"] = r.SecurityHeaders;
  // HSTS counts only on a TLS route, and the subdomain flag only when HSTS itself does.
  j["hsts"] = r.HSTS && r.TLS;
  j["hsts_include_subdomains"] = r.HSTS && r.TLS && r.HSTSIncludeSubdomains;
  return j;
}

// The routes as a sorted list of their normal forms; with `rendered_only`, the routes that the
// renderer leaves out (disabled ones) are left out here too.
inline std::vector<std::string> Comparable(const std::vector<Route>& routes,
                                           bool rendered_only = false) {
  std::vector<std::string> out;
  for (const Route& r : routes) {
    if (rendered_only && !r.Enabled) continue;
    out.push_back(Normal(r).dump());
  }
  std::ranges::sort(out);
  return out;
}

// A set of routes that the gateway service would accept, with distinct host names and stream
// ports, mixing every mode and feature.
inline std::vector<Route> GenerateRoutes(std::mt19937& rng) {
  // Returns a copy, so the temporary lists passed below are fine. The list must not be empty, or
  // size() - 1 would wrap around.
  auto pick = [&](const auto& options) {
    return options[std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(rng)];
  };
  auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
  };
  auto number = [&](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  static const std::vector<std::string> kHosts = {"10.0.0.5", "fd00::7", "[fd00::8]",
                                                  "app_container", "backend.lan"};
  static const std::vector<std::string> kExtra = {"", "10.0.0.6:8080", "[fd00::9]:443\n10.0.0.7:81",
                                                  "a.lan:1, b.lan:2"};
  static const std::vector<std::string> kPrefixes = {"", "/", "/api", "/api,/v2", " /x , /y "};
  static const std::string kHash = "$2b$10$0123456789012345678901uJxYfKj3eTp9DkGbVxwGzXaD0Hn0qRm";
  // Counts every host drawn, aliases included, and puts the number in each name to keep them
  // distinct.
  int next_host = 0;
  auto host = [&] {
    ++next_host;
    if (chance(15)) return fmt::format("*.w{}.example.org", next_host);
    // Points at the number just before: if host 3 was "*.w3.example.org", host 4 may be
    // "x4.w3.example.org", an explicit name the wildcard's rule has to give way to.
    if (chance(10)) return fmt::format("x{}.w{}.example.org", next_host, next_host - 1);
    if (chance(10)) return fmt::format("Up{}.Example.ORG", next_host);
    return fmt::format("h{}.example.org", next_host);
  };
  std::vector<Route> routes;
  int n = static_cast<int>(number(1, 8));
  // A multiple of 64 leaves room for the index of up to eight routes: a draw of 1 gives 64, and
  // route 2 gets 66, written "000000000042".
  std::uint64_t id = number(0, 1 << 20) * 64;
  // Starts at 60000 at most and rises by one per stream, so it stays within the port range.
  std::int64_t port = number(1000, 60000);
  for (int i = 0; i < n; i++) {
    Route r{.RouteID = fmt::format("{:012x}", id + i), .Enabled = chance(90)};
    // One in ten each for stream, passthrough and redirect; the other seven are http.
    int mode = static_cast<int>(number(0, 9));
    r.TargetHost = pick(kHosts);
    r.TargetPort = number(1, 65535);
    if (mode == 0) {
      r.Mode = "stream";
      r.Protocol = pick(std::vector<std::string>{"", "tcp", "udp"});
      r.TargetScheme = r.Protocol == "udp" ? "udp" : (chance(50) ? "tcp" : "");
      r.ListenPort = port++;
      r.ExtraTargets = pick(kExtra);
      routes.push_back(std::move(r));
      continue;
    }
    r.Domain = host();
    if (chance(30)) r.Aliases = host() + (chance(50) ? ", " + host() : "");
    if (mode == 1) {
      r.Mode = "passthrough";
      r.TargetScheme = "http";
      r.TargetHTTPSPort = chance(50) ? 0 : number(1, 65535);
    } else if (mode == 2) {
      r.Mode = "redirect";
      r.TLS = chance(50);
      r.RedirectURL = pick(std::vector<std::string>{"https://new.example.org/",
                                                    " https://example.org/landing", "https://a.b"});
      r.RedirectPermanent = chance(50);
      r.RedirectPreservePath = chance(50);
      // Normal has no key for a redirect's prefix, so this value cannot affect the comparison.
      r.PathPrefix = pick(kPrefixes);
    } else {
      r.Mode = "http";
      r.TLS = chance(50);
      r.TargetScheme = pick(std::vector<std::string>{"", "http", "https", "h2c"});
      r.PathPrefix = pick(kPrefixes);
      r.ExtraTargets = pick(kExtra);
      r.TargetInsecureSkipVerify = chance(30);
      if (chance(30)) r.TargetServerName = "inner.example.org";
      if (chance(30)) r.UpstreamTimeoutSeconds = number(-1, 600);
      if (chance(30)) r.HealthCheckPath = "/health";
      // Drawn apart from the path, so either can occur without the other.
      if (chance(50)) r.HealthCheckIntervalSeconds = number(0, 120);
      r.Sticky = chance(20);
      // "bo" stands before "al" and Normal does not sort users, so a reordered list would show as
      // a difference.
      if (chance(30)) r.BasicAuthUsers = "bo:" + kHash + (chance(50) ? "\nal:" + kHash : "");
      if (chance(30)) r.IPAllowList = "10.0.0.0/8, 192.168.1.0/24";
      if (chance(30)) r.MaxConnsPerIP = number(-1, 100);
      if (chance(30)) r.RateLimitRPS = number(-1, 100);
      if (chance(30)) r.MaxBodyBytes = number(-1, 1 << 30);
      if (chance(30)) r.RetryAttempts = number(-1, 5);
      r.ReadOnly = chance(20);
      r.Compress = chance(20);
      r.StripPrefix = chance(30);
      if (chance(30)) r.AddPrefix = pick(std::vector<std::string>{"/", "/backend", " /b "});
      if (chance(30)) {
        r.ForwardAuthURL = " https://auth.example.org/verify ";
        r.ForwardAuthResponseHeaders = "X-User, X-Groups";
      }
      r.ForwardAuthTrustForwardHeader = chance(50);
      r.HostHeaderMode = pick(std::vector<std::string>{"", "upstream", "custom", "keep"});
      if (chance(70)) r.HostHeaderValue = "internal.example.org";
      // Byte order and the numeric order of HeaderMap differ on X-2 and X-10, which shows that
      // header order drops out of the comparison.
      if (chance(30)) r.RequestHeaders = "X-Env: prod\nX-2: two\nX-10: ten";
      if (chance(30)) r.ResponseHeaders = "X-Frame: DENY";
      r.SecurityHeaders = chance(30);
      r.HSTS = chance(40);
      r.HSTSIncludeSubdomains = chance(50);
    }
    routes.push_back(std::move(r));
  }
  return routes;
}

}  // namespace keldra::gateway::files::testing
