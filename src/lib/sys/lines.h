#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "lib/base/strings.h"

namespace keldra::sys {

// Walks text line by line without copying: each call yields the next line without its "\n".
// A last line without a line break is yielded too; so is the empty line after a final "\n",
// which parsers skip as they skip any other short line.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}

  bool Next(std::string_view& line) {
    if (done_) return false;
    std::size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      line = rest_;
      done_ = true;
      return true;
    }
    line = rest_.substr(0, nl);
    rest_.remove_prefix(nl + 1);
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Splits a line into white-space separated fields, filling at most out.size() of them, and
// returns how many fields the line has in all (which may exceed what was filled).
inline std::size_t SplitFields(std::string_view line, std::span<std::string_view> out) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && strings::IsSpace(line[i])) ++i;
    if (i == line.size()) break;
    std::size_t start = i;
    while (i < line.size() && !strings::IsSpace(line[i])) ++i;
    if (count < out.size()) out[count] = line.substr(start, i - start);
    ++count;
  }
  return count;
}

}  // namespace keldra::sys
