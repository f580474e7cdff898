#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace keldra {

// An IP address in 16 bytes, an IPv4 address in its IPv4-mapped IPv6 form, so that one set of
// rules serves both families.
using IPBytes = std::array<unsigned char, 16>;

// The address of the text (not trimmed; no zone, no brackets), or none.
std::optional<IPBytes> ParseIPBytes(std::string_view text);
// Whether the bytes hold an IPv4 address (::ffff:a.b.c.d).
bool IsV4Mapped(const IPBytes& a);

// Whether an interface of this machine (of the process's network namespace) carries the
// address now. A connection made from an address the machine gave up hangs rather than fails,
// so its holder drops it. True when the text is no address or the interfaces cannot be read:
// without evidence nothing is dropped.
bool HeldLocally(std::string_view ip);

}  // namespace keldra
