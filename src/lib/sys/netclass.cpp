/*
 * Builds the path of a network interface attribute under a sysfs root and reads it.
 * ReadNetClassAttr gets its path from NetClassAttrPath, which checks the interface name before
 * joining anything, so a name holding "/" or equal to ".." gives no path.
 */
#include "lib/sys/netclass.h"

#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "lib/sys/fs.h"

namespace keldra::sys {

bool IsValidInterfaceName(std::string_view name) {
  // IFNAMSIZ is 16 including the terminating zero.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == ':' || c == '\0' || strings::IsSpace(c)) return false;
  }
  return true;
}

std::optional<std::string> NetClassAttrPath(std::string_view sys_root, std::string_view iface,
                                            std::string_view attr) {
  if (!IsValidInterfaceName(iface)) return std::nullopt;
  std::string rel = "class/net/";
  rel.append(iface);
  rel.push_back('/');
  rel.append(attr);
  return path::Join(sys_root, rel);
}

Result<std::string> ReadNetClassAttr(std::string_view sys_root, std::string_view iface,
                                     std::string_view attr) {
  auto p = NetClassAttrPath(sys_root, iface, attr);
  // No file is touched here; {:?} prints the name quoted and escaped, so blanks and control
  // characters stay visible.
  if (!p) return Fail(Wrap(fmt::format("interface {:?}", iface), Error(kErrBadInterfaceName)));
  return ReadTrimmed(*p);
}

}  // namespace keldra::sys
