/*
 * Answers how this server or one registered host is doing, and renders the answer as JSON.
 * GetHealth reads the wall clock once and then branches on the host id: without one the status
 * follows the problem reporter, with one it follows the age of the host's last sign of life.
 * Optional fields that don't apply keep their zero value, which ToJson reads as absent.
 */
#include "platform/health/service.h"

#include <cmath>

#include "lib/base/timefmt.h"

namespace keldra::platform::health {

using namespace std::chrono_literals;

namespace {
// A host not heard from for this long is offline.
constexpr auto kOfflineAfter = 45s;
}  // namespace

nlohmann::ordered_json ToJson(const HealthResponse& r, bool details) {
  nlohmann::ordered_json j;
  j["status"] = r.Status;
  j["timestamp"] = FormatRFC3339(r.Timestamp);
  j["uptime"] = r.Uptime;
  if (r.HostID != 0) j["host_id"] = r.HostID;
  // An offline host carries -1 here, which passes this test and is printed; an online one keeps 0
  // and gets no key.
  if (r.Latency != 0) j["latency_ms"] = r.Latency;
  if (r.HostUptime != 0) j["host_uptime_seconds"] = r.HostUptime;
  if (r.LastSeen) j["last_seen"] = FormatRFC3339(*r.LastSeen);
  if (!r.Problems.empty()) {
    auto& list = j["problems"] = nlohmann::ordered_json::array();
    for (const Problem& p : r.Problems) {
      list.push_back(details && !p.Detail.empty() ? p.Summary + ": " + p.Detail : p.Summary);
    }
  }
  return j;
}

std::string FormatSessionUptime(std::chrono::nanoseconds d) {
  if (d < 0ns) d = 0ns;
  // Rounding comes before the split into units, so 59.5s becomes 60 and prints as "1m", not "60s".
  long long s = std::llround(std::chrono::duration<double>(d).count());
  if (s < 60) return std::to_string(s) + "s";
  long long m = s / 60, rest_s = s - 60 * m;
  if (m < 60) {
    return rest_s == 0 ? std::to_string(m) + "m"
                       : std::to_string(m) + "m" + std::to_string(rest_s) + "s";
  }
  // 77h gives h = 77, days = 3 and 77 % 24 = 5, so "3d5h"; from one day up the minutes are
  // dropped.
  long long h = m / 60, rest_m = m - 60 * h, days = h / 24;
  if (days > 0) return std::to_string(days) + "d" + std::to_string(h % 24) + "h";
  return rest_m == 0 ? std::to_string(h) + "h"
                     : std::to_string(h) + "h" + std::to_string(rest_m) + "m";
}

// The clock is kept by reference, so one passed in must outlive the service.
HealthService::HealthService(log::Logger logger, HostLookup hosts,
                             std::chrono::steady_clock::time_point start, const Clock* clock,
                             std::function<const Problems*()> problems)
    : logger_(std::move(logger)),
      hosts_(std::move(hosts)),
      start_(start),
      clock_(clock ? *clock : SystemClock()),
      problems_(std::move(problems)) {}

Result<HealthResponse> HealthService::GetHealth(const Context& ctx,
                                                std::optional<std::uint32_t> host_id) {
  logger_.Debug("Getting health information", {{"host_id", host_id.value_or(0)}});
  auto now = clock_.Now();
  HealthResponse r;
  r.Timestamp = now;
  if (!host_id) {
    r.Status = "ok";
    // Uptime comes from the steady clock, so setting the wall clock doesn't change it.
    r.Uptime = FormatSessionUptime(std::chrono::steady_clock::now() - start_);
    // The server answers, but something it should do fails: it says what.
    if (const Problems* p = problems_ ? problems_() : nullptr) r.Problems = p->HealthProblems();
    if (!r.Problems.empty()) r.Status = "degraded";
    return r;
  }
  auto host = hosts_(ctx, *host_id);
  if (!host) {
    logger_.Error("Failed to get host by ID", {{"error", host.error()}, {"host_id", *host_id}});
    return Fail(host.error());
  }
  // Silence of exactly 45s is already offline, 44.999999999s is not.
  bool offline = now - host->LastSeen >= kOfflineAfter;
  r.Status = offline ? "offline" : "online";
  auto boot = std::chrono::system_clock::time_point(std::chrono::seconds(host->BootTime));
  // An unknown boot time, or one not before now, leaves the uptime text empty and the seconds at
  // 0.
  if (host->BootTime > 0 && now > boot) {
    r.Uptime = FormatSessionUptime(now - boot);
    r.HostUptime = std::chrono::duration_cast<std::chrono::seconds>(now - boot).count();
  }
  r.HostID = host->ID;
  if (offline) r.Latency = -1;
  // The zero time is a machine never seen alive: no time to report.
  if (host->LastSeen != std::chrono::system_clock::time_point{}) r.LastSeen = host->LastSeen;
  logger_.Debug("Health information retrieved", {{"host_id", host->ID}, {"status", r.Status}});
  return r;
}

}  // namespace keldra::platform::health
