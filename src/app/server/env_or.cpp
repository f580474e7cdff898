/*
 * Reads an environment variable, trims it and falls back when nothing is left.
 */
#include "app/server/env_or.h"

#include "lib/base/strings.h"
#include "lib/env/env.h"

namespace keldra::app::server {

std::string getEnvOr(std::string_view name, std::string_view fallback) {
  const std::string raw = env::Get(name);
  // A view, so raw must outlive it.
  std::string_view value = strings::Trim(raw);
  return std::string(value.empty() ? fallback : value);
}

}  // namespace keldra::app::server
