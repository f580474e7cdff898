#include "lib/sys/fib_trie.h"

#include <unordered_set>

#include "lib/base/strings.h"
#include "lib/sys/lines.h"

namespace keldra::sys {

std::vector<IPv4> ParseFibTrieLocal(std::string_view text) {
  std::vector<IPv4> out;
  std::unordered_set<std::uint32_t> seen;
  // The leaf the following entries describe; an address and a flag rather than an optional,
  // which GCC 12 wrongly suspects of being read uninitialised here.
  IPv4 current;
  bool have_current = false;
  LineReader lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    line = strings::Trim(line);
    if (line.starts_with("|--")) {
      // A leaf: the entries indented below it describe this one address.
      auto ip = ParseIPv4(strings::Trim(line.substr(3)));
      have_current = ip.has_value();
      current = ip.value_or(IPv4{});
    } else if (line.starts_with("+--")) {
      // An inner node of the trie: whatever follows belongs to its children.
      have_current = false;
    } else if (have_current && line.starts_with("/32 host LOCAL")) {
      if (seen.insert(current.bits).second) out.push_back(current);
    }
  }
  return out;
}

}  // namespace keldra::sys
