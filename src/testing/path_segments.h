#pragma once

#include <string>
#include <string_view>
#include <vector>

// Reading request paths in the stand-ins of outside services: split first, then unescape each
// segment, so that an id holding an escaped "/" stays one segment.
namespace keldra::testing {

inline std::string UnescapeSegment(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

inline std::vector<std::string> PathSegments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(UnescapeSegment(path.substr(start, slash - start)));
    start = slash + 1;
  }
  return out;
}

}  // namespace keldra::testing
