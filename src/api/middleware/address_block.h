#pragma once

#include <string>
#include <string_view>

namespace keldra::api::middleware {

// The client a sign-in bucket counts: an IPv6 address by its /64 ("2001:db8:1:2::/64"), the
// block a network is handed and its hosts pick addresses in at will; an IPv4-mapped one as its
// IPv4 address; anything else as it is.
std::string AddressBlock(std::string_view ip);

}  // namespace keldra::api::middleware
