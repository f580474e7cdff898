/*
 * Keeps signed-out token ids with their expiry under one mutex; callers supply the time, and only
 * Add clears out expired entries.
 */
#include "auth/users/deny_list.h"

#include <iterator>

namespace keldra::auth::users {

void AccessDenyList::Add(std::string_view jti, TimePoint expires_at, TimePoint now) {
  std::lock_guard lock(mu_);
  std::erase_if(until_, [now](const auto& entry) { return entry.second <= now; });
  if (jti.empty() || expires_at <= now) return;
  // A new entry starts at the epoch; a repeat can only lengthen the denial, so 11:00 survives a
  // later 10:30.
  TimePoint& until = until_[std::string(jti)];
  if (until < expires_at) until = expires_at;
}

bool AccessDenyList::Denied(std::string_view jti, TimePoint now) const {
  std::lock_guard lock(mu_);
  auto it = until_.find(std::string(jti));
  return it != until_.end() && it->second > now;
}

std::size_t AccessDenyList::Size() const {
  std::lock_guard lock(mu_);
  return until_.size();
}

}  // namespace keldra::auth::users
