/*
 * Normalizes and joins slash-separated paths purely as text, and asks the file system about them
 * in Exists and IsDir. Join relies on Clean to tidy the seam between its parts.
 */
#include "lib/base/path.h"

#include <sys/stat.h>

#include <vector>

namespace keldra::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the element before it, unless that is itself a kept "..". With nothing to
      // cancel, it is kept in a relative path and dropped at the root: "../../x" stays whole,
      // while "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // Adding the slash to an empty first part would turn "b" into the absolute "/b".
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return Clean(joined);
}

bool IsAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

bool Exists(const std::string& p) {
  struct stat st;
  // stat follows links, so a dangling link does not exist here; neither does a path that cannot be
  // examined.
  return ::stat(p.c_str(), &st) == 0;
}

bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace keldra::path
