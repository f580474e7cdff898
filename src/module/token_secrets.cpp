/*
 * Guards one node's token secrets with a single mutex; getters return copies, so a caller's value
 * stays unchanged when Adopt later swaps the one in force.
 */
#include "module/token_secrets.h"

namespace keldra::module {

// Members initialise in declaration order, so seal_key_, declared last, may take jwt by move after
// the two copies.
TokenSecrets::TokenSecrets(std::string jwt, std::string refresh)
    : current_(jwt), boot_jwt_(jwt), boot_refresh_(std::move(refresh)), seal_key_(std::move(jwt)) {}

std::string TokenSecrets::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::vector<std::string> TokenSecrets::Boot() const {
  std::lock_guard lock(mu_);
  return {boot_jwt_};
}

std::pair<std::string, std::string> TokenSecrets::BootPair() const {
  std::lock_guard lock(mu_);
  return {boot_jwt_, boot_refresh_};
}

std::string TokenSecrets::SealKey() const {
  std::lock_guard lock(mu_);
  return seal_key_;
}

void TokenSecrets::Adopt(std::string secret) {
  if (secret.empty()) return;
  std::lock_guard lock(mu_);
  current_ = std::move(secret);
}

bool TokenSecrets::SetMissing(const std::string& jwt, const std::string& refresh) {
  std::lock_guard lock(mu_);
  // One empty half is enough for both halves to be replaced.
  if (!boot_jwt_.empty() && !boot_refresh_.empty()) return false;
  boot_jwt_ = jwt;
  boot_refresh_ = refresh;
  current_ = jwt;
  seal_key_ = jwt;
  return true;
}

}  // namespace keldra::module
