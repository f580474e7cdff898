#pragma once

#include <functional>
#include <optional>
#include <string>

namespace keldra::testing {

// Takes one chunk of a chunked HTTP body off the front of buf, calling fill whenever more bytes
// are needed (it appends to buf and returns false when the connection has nothing more). The
// chunk's data, "" for the terminating chunk, or nothing when the bytes ran out first.
std::optional<std::string> TakeChunk(std::string& buf, const std::function<bool()>& fill);

}  // namespace keldra::testing
