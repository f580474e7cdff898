#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "lib/base/clock.h"
#include "lib/base/overload.h"
#include "lib/http/request.h"

namespace keldra::api::middleware {

// The bucket a request draws from within one limiter; empty falls back to the client address.
using LimitKey = std::function<std::string(const http::Request&)>;

// A request value (a std::string) that names the client a limiter counts the request against in
// place of its address. Set by a layer in front of the limiter that has authenticated the
// sender (a cluster node signing its forwards), so that senders sharing an address keep their
// own budgets.
inline constexpr std::string_view kRateLimitClientKey = "rate_limit_client";

// The refusal of a request over its budget: 429 with `code` "rate_limit_exceeded", and a
// Retry-After of the given whole seconds when that is known (above 0). The limiters name none.
void WriteTooManyRequests(http::Response& resp, std::chrono::seconds retry_after);
// A request that did not get through to the peer it needed (the cluster's leader did not answer
// in time): 503 with `code` "leader_unavailable" and the Retry-After, as above. A `reason` names
// the cause in place of the general text.
void WriteUnavailable(http::Response& resp, std::chrono::seconds retry_after,
                      std::string_view reason = {});
// What a caller of a write that is made but not applied here yet is told.
inline constexpr std::string_view kAppliedLaterMessage =
    "The change is made in the cluster; this node applies it once its database is back. Do not "
    "make it again.";
// A write the cluster committed that this node could not apply yet (its database does not take
// it now): 202 with `code` "applied_later" and a `message` saying that the change is made and
// that this node applies it once its database is back.
void WriteAppliedLater(http::Response& resp);
// 503 service_unavailable with the cause and the wait: this node's database could not be
// reached, or took nothing.
void WriteStoreUnavailable(http::Response& resp, const overload::StoreUnavailable& store);

// Blocks until the next sweep is due and answers true, or answers false once stop is requested.
using SweepWait = std::function<bool(std::stop_token)>;

// The seven limiters in front of the open sign-in, invitation, node-token and cluster routes.
// Each is its own instance: routes mounted with the same member share a client's bucket.
struct RouteLimiters {
  // Burst 10, one token per 6 s: register, login, refresh, local reset, invitation check.
  http::Middleware Auth;
  // Burst 20, one per 2 s: Google sign-in start, callback and device start.
  http::Middleware Google;
  // Burst 10, one per second: Google device polling.
  http::Middleware GoogleDevicePoll;
  // Burst 10, one per 3 s: passkey login begin and finish.
  http::Middleware PasskeyLogin;
  // Burst 5, one per 12 s: cluster join.
  http::Middleware RaftJoin;
  // Burst 100, 50 per second: forwarded writes from follower nodes.
  http::Middleware RaftForward;
  // Burst 60, two per second: node-token minting.
  http::Middleware NodeToken;
  // Burst 10, one per 2 s: the set-up probes that dial any address they are given (the
  // reachability check, the database test, the wizard's cluster join), one bucket for the three.
  http::Middleware ReachCheck;
};

// Token buckets per limiter instance and client address, in one table shared by every instance,
// with a sweeper that drops the buckets of clients that have gone quiet. Buckets are in memory
// only; each node counts the requests it receives.
class RateLimitTable {
 public:
  static constexpr std::chrono::minutes kSweepInterval{10};
  // Buckets idle for longer are dropped; a returning client starts full again.
  static constexpr std::chrono::minutes kIdleAfter{10};

  // An empty wait sweeps every kSweepInterval of real time.
  explicit RateLimitTable(const Clock& clock = SystemClock(), SweepWait wait = {});
  RateLimitTable(const RateLimitTable&) = delete;
  RateLimitTable& operator=(const RateLimitTable&) = delete;
  // Stops the sweeper; limiters already handed out keep working on the table.
  ~RateLimitTable();

  // A new limiter instance: burst tokens, refilled at rate_per_second, keyed by the client
  // address that the router resolved. Refused requests get 429 rate_limit_exceeded. The first
  // instance starts the sweeper.
  http::Middleware NewLimiter(int burst, double rate_per_second);
  // The same with buckets chosen by key (per signed-in account, say) rather than by address.
  http::Middleware NewLimiter(int burst, double rate_per_second, LimitKey key);
  // The eight route limiters, created in their fixed order.
  RouteLimiters NewRouteLimiters();

  // One sweep: drops every bucket whose last request is older than kIdleAfter.
  void Sweep();
  // Ends the sweeper if it runs and keeps it from starting later; safe to call more than once.
  void StopSweeper();
  std::size_t Size() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  SweepWait wait_;
  std::mutex sweeper_mu_;
  bool sweeper_started_ = false;
  bool sweeper_stopped_ = false;
  std::jthread sweeper_;
};

// A limiter on the process-wide table; the first call starts its sweeper.
http::Middleware RateLimitMiddleware(int burst, double rate_per_second);
http::Middleware RateLimitMiddleware(int burst, double rate_per_second, LimitKey key);
// The eight route limiters on the process-wide table. Key prefixes follow creation order, so
// create them once, in one place.
RouteLimiters NewRouteLimiters();
// Stops the process-wide sweeper at shut-down; does nothing when it never started or has stopped.
void StopRateLimiterCleanup();

}  // namespace keldra::api::middleware
