#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace keldra {

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros of the fraction dropped and
// no fraction at all on a whole second: "2026-12-14T13:45:31.5Z". This is how times appear in
// JSON.
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
// Reads RFC 3339 ("Z" or a numeric offset, optional fraction up to nanoseconds).
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace keldra
