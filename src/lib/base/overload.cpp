#include "lib/base/overload.h"

#include <algorithm>
#include <utility>

namespace keldra::overload {

namespace {

thread_local std::optional<std::chrono::seconds> noted;

}  // namespace

void Note(std::chrono::seconds retry_after) {
  retry_after = std::max(retry_after, std::chrono::seconds(0));
  noted = noted ? std::max(*noted, retry_after) : retry_after;
}

std::optional<std::chrono::seconds> Take() { return std::exchange(noted, std::nullopt); }

}  // namespace keldra::overload
