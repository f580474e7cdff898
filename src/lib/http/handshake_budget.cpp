#include "lib/http/handshake_budget.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace keldra::http {

namespace {

// The share of the total bucket only quiet clients may spend.
constexpr double kReserved = 0.25;
// The key of the bucket that clients past kMaxClients share.
constexpr std::string_view kOverflow = "*";

}  // namespace

std::string HandshakeClient(std::string_view address) {
  std::string text(address);
  in6_addr v6{};
  if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), &v6) != 1) {
    return text;
  }
  std::memset(v6.s6_addr + 8, 0, 8);
  char out[INET6_ADDRSTRLEN] = {0};
  if (inet_ntop(AF_INET6, &v6, out, sizeof out) == nullptr) return text;
  return std::string(out) + "/64";
}

HandshakeBudget::HandshakeBudget(Limits limits)
    : limits_(limits), total_{.tokens = limits.total_burst, .last = {}} {}

void HandshakeBudget::Refill(Bucket& b, double burst, double rate, Clock::time_point now) {
  if (now > b.last) {
    b.tokens =
        std::min(burst, b.tokens + std::chrono::duration<double>(now - b.last).count() * rate);
    b.last = now;
  }
}

bool HandshakeBudget::Take(std::string_view address, Clock::time_point now) {
  const std::string key = HandshakeClient(address);
  const double burst = limits_.per_client_burst;
  std::lock_guard lock(mu_);
  if (clients_.size() >= kSweepAt && !clients_.contains(key)) {
    for (auto it = clients_.begin(); it != clients_.end();) {
      Refill(it->second, burst, limits_.per_client_rate, now);
      it = it->second.tokens >= burst ? clients_.erase(it) : std::next(it);
    }
  }
  auto it = clients_.find(key);
  if (it == clients_.end()) {
    std::string_view slot = clients_.size() >= kMaxClients ? kOverflow : std::string_view(key);
    it = clients_.try_emplace(std::string(slot), Bucket{.tokens = burst, .last = now}).first;
  }
  if (total_.last == Clock::time_point{}) total_.last = now;
  Bucket& mine = it->second;
  Refill(mine, burst, limits_.per_client_rate, now);
  Refill(total_, limits_.total_burst, limits_.total_rate, now);
  const bool quiet = mine.tokens >= burst / 2;
  // Every attempt costs, refused ones too: a refused client that asks again at once must not
  // look quiet to the total, nor get its bucket back while it keeps asking. Down to one burst
  // below empty, so that it is let in again a few seconds after it slows down.
  const bool mine_left = mine.tokens >= 1;
  mine.tokens = std::max(mine.tokens - 1, -burst);
  if (!mine_left) return false;
  const double floor = quiet ? 0 : limits_.total_burst * kReserved;
  if (total_.tokens < floor + 1) return false;
  total_.tokens -= 1;
  return true;
}

std::size_t HandshakeBudget::Clients() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

}  // namespace keldra::http
