#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/base/clock.h"

namespace keldra::auth::users {

// Access tokens signed out before they expire, by token id, each kept only until the token
// would have expired anyway: the list holds at most the sign-outs of one access lifetime.
// Thread-safe.
class AccessDenyList {
 public:
  using TimePoint = Clock::TimePoint;

  // Denies the token until expires_at; entries already expired at `now` are dropped on the way.
  void Add(std::string_view jti, TimePoint expires_at, TimePoint now);
  bool Denied(std::string_view jti, TimePoint now) const;
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, TimePoint> until_;
};

}  // namespace keldra::auth::users
