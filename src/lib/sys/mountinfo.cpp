#include "lib/sys/mountinfo.h"

#include <algorithm>
#include <array>

#include "lib/base/strings.h"
#include "lib/sys/lines.h"

namespace keldra::sys {
namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::string UnescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) &&
        IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
      int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (v <= 0xff) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  LineReader lines(text);
  std::string_view line;
  // Fields before the separator: id, parent, major:minor, root, mount point, options, then any
  // number of optional fields; after it: type, source, super options. Escaping keeps blanks out
  // of every field.
  std::array<std::string_view, 32> f;
  while (lines.Next(line)) {
    std::size_t n = std::min(SplitFields(line, f), f.size());
    // The separator is the first "-" after the six fixed fields; a mount point that is itself
    // "-" sits before it and is not mistaken for it.
    std::size_t sep = 6;
    while (sep < n && f[sep] != "-") ++sep;
    if (sep + 2 >= n) continue;
    MountEntry& m = out.emplace_back();
    m.mountpoint = UnescapeMountField(f[4]);
    m.fstype = std::string(f[sep + 1]);
    m.device = UnescapeMountField(f[sep + 2]);
    for (std::string_view opt : strings::Split(f[5], ",")) {
      if (!opt.empty()) m.opts.emplace_back(opt);
    }
  }
  return out;
}

}  // namespace keldra::sys
