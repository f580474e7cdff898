#pragma once

#include <string_view>
#include <vector>

#include "lib/base/strings.h"

namespace keldra::strings {

// The runs of non-white-space characters, in order ("a \t b" gives "a", "b"): the fields of a
// line of a checksum list or of a command's table.
inline std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) fields.push_back(s.substr(start, i - start));
  }
  return fields;
}

}  // namespace keldra::strings
