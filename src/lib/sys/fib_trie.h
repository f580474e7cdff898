#pragma once

#include <string_view>
#include <vector>

#include "lib/sys/ipv4.h"

namespace keldra::sys {

// The addresses the kernel treats as this machine's own, from /proc/net/fib_trie: every
// IPv4 leaf ("|-- 10.0.0.5") followed by a "/32 host LOCAL" entry. Each address is listed once,
// in order of first appearance, although the dump repeats it in the "Main" and "Local" tables.
// Loopback addresses are included; callers that want only outward addresses drop them.
std::vector<IPv4> ParseFibTrieLocal(std::string_view text);

}  // namespace keldra::sys
