#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace keldra::api::httputil {

// The `hours` of a history request: absent, unparsable or not above 0 gives 0.0833 (about five
// minutes); above 24 gives 24.
double ParseHoursQuery(std::optional<std::string_view> hours);
// The `host_id` of a request: an unsigned 32-bit decimal, else 0 (this machine).
std::uint32_t ParseHostIdQuery(std::optional<std::string_view> host_id);
// The same number, or nothing when the text is not one.
std::optional<std::uint32_t> ParseUint32(std::string_view text);

}  // namespace keldra::api::httputil
