#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "lib/log/logger.h"

namespace keldra::gateway::tracker {

// One request as the proxy logged it; texts are already cut to their stored length.
struct ConnEvent {
  std::int64_t ts = 0;
  std::string ip;
  std::string host;
  std::string method;
  std::string path;
  int status = 0;
  std::string route_id;
  bool blocked = false;
  std::int32_t dur_ms = 0;
  std::string ua;
  bool tls = false;
};

struct RatePoint {
  std::int64_t ts = 0;  // minute or hour number, not seconds
  std::uint32_t total = 0, e4xx = 0, e5xx = 0, blocked = 0;
};

struct ConnIP {
  std::string ip;
  std::uint32_t count = 0, s2xx = 0, s4xx = 0, s5xx = 0, no_route = 0, scanner_hits = 0,
                blocked = 0;
  std::int64_t first_seen = 0, last_seen = 0;
  std::string last_path, last_host, last_ua;
  int hosts = 0;
  int suspicion = 0;
  std::vector<std::string> suspicion_reasons;
  bool is_blocked = false;
  bool is_exempt = false;
};

struct ConnectionsView {
  bool available = false;
  std::string reason;
  std::int64_t since_ts = 0;
  std::uint64_t total = 0, no_route = 0, blocked_total = 0;
  int unique_ips = 0;
  std::vector<RatePoint> minutes, hours;
  std::vector<ConnIP> top;
  std::vector<ConnEvent> recent;
};

struct AutoBlockCandidate {
  std::string IP;
  int Score = 0;
  std::vector<std::string> Reasons;
  std::int64_t LastSeen = 0;
};

nlohmann::ordered_json ToJson(const ConnEvent& e);
nlohmann::ordered_json ToJson(const ConnectionsView& v);

// Helpers of the log format, public for their tests.
std::string HostOnly(std::string_view addr);
// The key a client is counted under: an IPv4-mapped IPv6 address is its IPv4 address, and an
// IPv6 address is its /64 network, because one host rotates freely inside its /64 and would
// otherwise evade a block and fill the client table. Other texts are kept as they are.
std::string ClientKey(std::string_view ip);
struct RouteOf {
  std::string route_id;
  bool blocked = false;
};
RouteOf RouterRouteID(std::string_view router_name);
bool IsScannerHit(std::string_view path, int status, bool unrouted);
// Cuts after n bytes and appends "…" when something was cut.
std::string Cut(std::string_view s, std::size_t n);

inline constexpr std::size_t kRingSize = 600;
inline constexpr std::size_t kMaxClients = 4096;
inline constexpr std::int64_t kTruncateAt = 16 * 1024 * 1024;
inline constexpr std::int64_t kWindowSeconds = 300;

// Follows the proxy's JSON access log and keeps, in memory only, the last requests, per-client
// counters with a suspicion score and request rates. Memory stays bounded however many clients
// appear: a fixed ring, fixed buckets, a capped client table with halving eviction and cut texts.
class ConnTracker {
 public:
  struct Options {
    std::chrono::milliseconds poll = std::chrono::seconds(2);
    // Called between the last read of an own file and the trim at the size cap; lets a test
    // write exactly there.
    std::function<void()> before_trim;
  };
  ConnTracker(log::Logger logger, const Clock& clock, Options options);
  explicit ConnTracker(log::Logger logger = log::Logger(), const Clock& clock = SystemClock())
      : ConnTracker(std::move(logger), clock, Options{}) {}
  ~ConnTracker();
  ConnTracker(const ConnTracker&) = delete;
  ConnTracker& operator=(const ConnTracker&) = delete;

  // Follows the path from its current end; own_file allows truncating it at the size cap.
  void Ensure(const std::string& path, bool own_file);
  void Stop();
  bool Running() const;
  ConnectionsView Snapshot(int top, int recent) const;
  std::vector<AutoBlockCandidate> Candidates(int min_score, std::int64_t since) const;

  // Reads one log line; exposed so that the benchmark and tests can feed lines directly.
  void IngestLine(std::string_view line);

 private:
  struct IPStat {
    std::uint32_t Count = 0, S2xx = 0, S3xx = 0, S4xx = 0, S5xx = 0, NoRoute = 0, ScannerHits = 0,
                  Blocked = 0;
    std::int64_t FirstSeen = 0, LastSeen = 0;
    std::string LastPath, LastHost, LastUA, LastScanPath;
    std::array<std::string, 4> hosts;
    std::uint8_t nhost = 0;
    // Automatic blocking scores what a client did lately, not since the process started: a
    // client that once tripped over a few errors is not blocked for it days later. The counts
    // are kept per five minutes in a ring of three.
    struct Window {
      std::int64_t Key = -1;  // five-minute number
      std::uint32_t Count = 0, Errors = 0, NoRoute = 0, ScannerHits = 0, NewHosts = 0;
    };
    std::array<Window, 3> win;
  };
  struct Bucket {
    std::int64_t Key = -1;
    std::uint32_t Total = 0, E4xx = 0, E5xx = 0, Blocked = 0;
  };
  struct FileID {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t mtime = 0;  // nanoseconds; with `tail`, tells a rewrite to the same length
    // The last bytes read, up to the position: a write changes the time before it extends the
    // file, so a new time at the old length alone is no rewrite.
    std::string tail;
  };

  void Run(std::stop_token stop, std::string path);
  bool ReadOnce(const std::string& path);
  // Reads the whole lines from pos up to end; answers the position after the last whole line.
  std::int64_t Consume(std::FILE* f, std::int64_t pos, std::int64_t end);
  // Removes what was read from the start of an own file that reached the size cap, without
  // losing a line appended meanwhile.
  void Trim(const std::string& path, std::int64_t pos);
  void StopLocked(std::unique_lock<std::mutex>& lock);
  void EvictLocked();
  static void Suspicion(const IPStat& s, int& score, std::vector<std::string>* reasons);
  // Whether the host counted as another one.
  static bool NoteHost(IPStat& s, const std::string& host);

  log::Logger logger_;
  const Clock& clock_;
  Options options_;

  mutable std::mutex mu_;
  std::string path_;
  bool own_file_ = false;
  std::optional<std::jthread> reader_;
  std::int64_t started_at_ = 0;
  std::vector<ConnEvent> ring_ = std::vector<ConnEvent>(kRingSize);
  std::int64_t ring_n_ = 0;
  std::unordered_map<std::string, IPStat> ips_;
  std::array<Bucket, 120> minutes_{};
  std::array<Bucket, 48> hours_{};
  std::uint64_t total_ = 0, no_route_ = 0, blocked_ = 0;
  std::int64_t offset_ = 0;
  std::optional<FileID> last_fi_;
};

}  // namespace keldra::gateway::tracker
