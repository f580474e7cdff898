#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace keldra::raft {

// The numeric id the engine gives a text member id: a 64-bit FNV-1a digest, never 0 (which the
// engine reserves). Every node computes the same number for the same text.
std::uint64_t NumericID(std::string_view id);

// Splits "host:port" ("[v6]:port" loses its brackets; ":port" has an empty host); the port must
// be a number in 1..65535.
Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view address);

}  // namespace keldra::raft
