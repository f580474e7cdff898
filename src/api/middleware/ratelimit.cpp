#include "api/middleware/ratelimit.h"

#include "api/middleware/address_block.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace keldra::api::middleware {

namespace {

constexpr std::string_view kRefusal =
    R"({"code":"rate_limit_exceeded","error":"Too many requests, please try again later"})";
constexpr std::string_view kUnavailable =
    R"({"code":"leader_unavailable","error":"The cluster's leader did not answer in time; the )"
    R"(change may not have been made, please try again"})";

std::int64_t UnixNanos(Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Starts full and gains rate tokens per second up to burst; a request takes one whole token or
// is refused, never waits.
class TokenBucket {
 public:
  TokenBucket(int burst, double rate, Clock::TimePoint now)
      : burst_(std::max(burst, 0)), rate_(rate), tokens_(burst_), last_(now) {}

  bool Take(Clock::TimePoint now) {
    std::lock_guard lock(mu_);
    // A wall clock stepped backwards refills nothing and costs nothing.
    if (now > last_) {
      double elapsed = std::chrono::duration<double>(now - last_).count();
      tokens_ = std::min<double>(burst_, tokens_ + elapsed * rate_);
      last_ = now;
    }
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  std::mutex mu_;
  const int burst_;
  const double rate_;
  double tokens_;
  Clock::TimePoint last_;
};

struct RateLimitEntry {
  // Seen from its creation, so a sweep racing the first request cannot take it as idle.
  RateLimitEntry(int burst, double rate, Clock::TimePoint now)
      : bucket(burst, rate, now), last_seen(UnixNanos(now)) {}
  TokenBucket bucket;
  std::atomic<std::int64_t> last_seen;
};

bool RealWait(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, RateLimitTable::kSweepInterval, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

void WriteTooManyRequests(http::Response& resp, std::chrono::seconds retry_after) {
  resp.SetJSON(429, std::string(kRefusal));
  if (retry_after.count() > 0) resp.headers.Set("Retry-After", std::to_string(retry_after.count()));
}

void WriteUnavailable(http::Response& resp, std::chrono::seconds retry_after,
                      std::string_view reason) {
  if (reason.empty()) {
    resp.SetJSON(503, std::string(kUnavailable));
  } else {
    // The cause may quote a path or a system error: encoded, never pasted.
    resp.SetJSON(503, nlohmann::ordered_json{{"code", "leader_unavailable"}, {"error", reason}}
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  if (retry_after.count() > 0) resp.headers.Set("Retry-After", std::to_string(retry_after.count()));
}

void WriteStoreUnavailable(http::Response& resp, const overload::StoreUnavailable& store) {
  resp.SetJSON(503, nlohmann::ordered_json{{"code", "service_unavailable"}, {"error", store.reason}}
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (store.retry_after.count() > 0) {
    resp.headers.Set("Retry-After", std::to_string(store.retry_after.count()));
  }
}

void WriteAppliedLater(http::Response& resp) {
  resp.SetJSON(202,
               nlohmann::ordered_json{{"code", "applied_later"}, {"message", kAppliedLaterMessage}}
                   .dump());
}

struct RateLimitTable::State {
  explicit State(const Clock& c) : clock(c) {}

  std::shared_ptr<RateLimitEntry> Lookup(const std::string& key, int burst, double rate) {
    {
      std::shared_lock lock(mu);
      if (auto it = entries.find(key); it != entries.end()) return it->second;
    }
    std::unique_lock lock(mu);
    // Two racing first requests: whichever inserts first wins and both use its bucket.
    auto [it, inserted] = entries.try_emplace(key);
    if (inserted) it->second = std::make_shared<RateLimitEntry>(burst, rate, clock.Now());
    return it->second;
  }

  const Clock& clock;
  std::atomic<int> instances{0};
  mutable std::shared_mutex mu;
  // Entries are shared so that a sweep may drop one while a request still holds it.
  std::unordered_map<std::string, std::shared_ptr<RateLimitEntry>> entries;
};

RateLimitTable::RateLimitTable(const Clock& clock, SweepWait wait)
    : state_(std::make_shared<State>(clock)), wait_(wait ? std::move(wait) : SweepWait(RealWait)) {}

RateLimitTable::~RateLimitTable() { StopSweeper(); }

http::Middleware RateLimitTable::NewLimiter(int burst, double rate_per_second) {
  return NewLimiter(burst, rate_per_second, {});
}

http::Middleware RateLimitTable::NewLimiter(int burst, double rate_per_second, LimitKey key) {
  std::string prefix = std::to_string(state_->instances.fetch_add(1) + 1) + "|";
  // A negative or NaN rate would drain buckets; treat it as no refill.
  double rate = rate_per_second > 0 ? rate_per_second : 0;

  {
    std::lock_guard lock(sweeper_mu_);
    if (!sweeper_started_ && !sweeper_stopped_) {
      sweeper_started_ = true;
      sweeper_ = std::jthread([this](std::stop_token stop) {
        while (wait_(stop)) Sweep();
      });
    }
  }

  return [state = state_, prefix = std::move(prefix), burst, rate, key = std::move(key)](
             http::Request& req, http::Response& resp, const http::Next& next) {
    std::string client = key ? key(req) : std::string();
    if (client.empty()) {
      if (const std::string* named = req.Get<std::string>(kRateLimitClientKey)) client = *named;
    }
    if (client.empty()) client = req.client_ip.empty() ? req.remote_ip : req.client_ip;
    std::shared_ptr<RateLimitEntry> entry = state->Lookup(prefix + client, burst, rate);
    Clock::TimePoint now = state->clock.Now();
    entry->last_seen.store(UnixNanos(now), std::memory_order_relaxed);
    if (!entry->bucket.Take(now)) return WriteTooManyRequests(resp, std::chrono::seconds(0));
    next();
  };
}

std::string AddressBlock(std::string_view ip) {
  std::string_view bare = ip.substr(0, ip.find('%'));  // a link-local zone names no other client
  in6_addr a{};
  if (bare.find(':') == std::string_view::npos ||
      ::inet_pton(AF_INET6, std::string(bare).c_str(), &a) != 1) {
    return std::string(ip);
  }
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    char v4[INET_ADDRSTRLEN];
    return ::inet_ntop(AF_INET, &a.s6_addr[12], v4, sizeof v4) ? v4 : std::string(ip);
  }
  std::fill(a.s6_addr + 8, a.s6_addr + 16, 0);
  char out[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, &a, out, sizeof out) == nullptr) return std::string(ip);
  return std::string(out) + "/64";
}

RouteLimiters RateLimitTable::NewRouteLimiters() {
  // The password and passkey sign-ins count a network's whole IPv6 /64: keyed by full address,
  // a guesser would get a fresh bucket per address it picks.
  const LimitKey by_network = [](const http::Request& req) {
    return AddressBlock(req.client_ip.empty() ? req.remote_ip : req.client_ip);
  };
  // Statement by statement: the creation order fixes each instance's key prefix.
  RouteLimiters l;
  l.Auth = NewLimiter(10, 1.0 / 6, by_network);
  l.Google = NewLimiter(20, 1.0 / 2);
  l.GoogleDevicePoll = NewLimiter(10, 1.0);
  l.PasskeyLogin = NewLimiter(10, 1.0 / 3, by_network);
  l.RaftJoin = NewLimiter(5, 1.0 / 12);
  l.RaftForward = NewLimiter(100, 50.0);
  l.NodeToken = NewLimiter(60, 2.0);
  l.ReachCheck = NewLimiter(10, 1.0 / 2);
  return l;
}

void RateLimitTable::Sweep() {
  std::int64_t cutoff = UnixNanos(state_->clock.Now() - kIdleAfter);
  std::unique_lock lock(state_->mu);
  std::erase_if(state_->entries, [cutoff](const auto& kv) {
    return kv.second->last_seen.load(std::memory_order_relaxed) < cutoff;
  });
}

void RateLimitTable::StopSweeper() {
  std::jthread sweeper;
  {
    std::lock_guard lock(sweeper_mu_);
    sweeper_stopped_ = true;
    sweeper = std::move(sweeper_);
  }
  // Joined outside the lock; the moved-from member is empty, so a second call does nothing.
  if (sweeper.joinable()) {
    sweeper.request_stop();
    sweeper.join();
  }
}

std::size_t RateLimitTable::Size() const {
  std::shared_lock lock(state_->mu);
  return state_->entries.size();
}

namespace {

// Lives until the process ends: limiters keep pointing into it, and a static destructor
// joining a thread at exit would only add a way to hang.
RateLimitTable& ProcessTable() {
  static RateLimitTable* table = new RateLimitTable();
  return *table;
}

}  // namespace

http::Middleware RateLimitMiddleware(int burst, double rate_per_second) {
  return ProcessTable().NewLimiter(burst, rate_per_second);
}

http::Middleware RateLimitMiddleware(int burst, double rate_per_second, LimitKey key) {
  return ProcessTable().NewLimiter(burst, rate_per_second, std::move(key));
}

RouteLimiters NewRouteLimiters() { return ProcessTable().NewRouteLimiters(); }

void StopRateLimiterCleanup() { ProcessTable().StopSweeper(); }

}  // namespace keldra::api::middleware
