#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace keldra::sys {

inline const Sentinel kErrBadInterfaceName{"invalid network interface name"};

// Whether a name could be a Linux network interface: 1 to 15 bytes, not "." or "..", no "/",
// ":" or white space. Names come from files that another machine's administrator controls, so
// they are checked before they become part of a path.
bool IsValidInterfaceName(std::string_view name);

// "<sys_root>/class/net/<iface>/<attr>", or nothing for a name that is not an interface name.
std::optional<std::string> NetClassAttrPath(std::string_view sys_root, std::string_view iface,
                                            std::string_view attr);

// The trimmed value of an interface attribute under a /sys tree, such as "address" (the MAC
// address, lower-case colon-separated hexadecimal) or "mtu".
Result<std::string> ReadNetClassAttr(std::string_view sys_root, std::string_view iface,
                                     std::string_view attr);

}  // namespace keldra::sys
