/*
 * Changes environment variables through Set and Unset, each of which first saves the variable's
 * present state for the destructor to put back.
 */
#include "testing/scoped_env.h"

#include <cstdlib>

namespace keldra::testing {

void ScopedEnv::Remember(const std::string& name) {
  for (const auto& entry : saved_) {
    // The first save wins: after two Sets of one name, the value from before both is restored.
    if (entry.first == name) return;
  }
  const char* v = std::getenv(name.c_str());
  // Copied, since setenv may invalidate getenv's pointer; nullopt marks a variable that was unset,
  // not empty.
  saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
}

ScopedEnv& ScopedEnv::Set(const std::string& name, const std::string& value) {
  Remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::Unset(const std::string& name) {
  Remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

}  // namespace keldra::testing
