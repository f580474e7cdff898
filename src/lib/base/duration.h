#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace keldra {

// Parses duration text: an optional sign, then one or more decimal numbers each followed by a
// unit (ns, us, µs, ms, s, m, h), as in "90s", "1m30s", "2.5s" or "-3s". A lone "0" is zero.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The duration as such text, the largest units first: "5s", "1m30s", "20m0s", "1h30m0s",
// "1.5s", "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace keldra
