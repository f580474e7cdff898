#include "testing/chunked.h"

namespace keldra::testing {

std::optional<std::string> TakeChunk(std::string& buf, const std::function<bool()>& fill) {
  std::size_t eol;
  while ((eol = buf.find("\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  std::size_t size = std::stoul(buf.substr(0, eol), nullptr, 16);
  buf.erase(0, eol + 2);
  while (buf.size() < size + 2) {
    if (!fill()) return std::nullopt;
  }
  std::string chunk = buf.substr(0, size);
  buf.erase(0, size + 2);
  return chunk;
}

}  // namespace keldra::testing
