#pragma once

#include <string_view>
#include <vector>

#include "platform/tlsca/tlsca.h"

// One list feeds both the authority's name constraints and the filter applied before issuing, so
// that nothing is ever issued that the authority's own constraints would refuse.
namespace keldra::platform::tlsca::internal {

// Private and local ranges only: a device that trusts the authority must not accept its
// certificates for any public address.
inline constexpr std::string_view kPermittedRanges[] = {
    "10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "127.0.0.0/8",
    "169.254.0.0/16", "fc00::/7",      "fe80::/10",      "::1/128",
};
inline constexpr std::string_view kPermittedDomains[] = {"internal", "localhost"};

struct IPRange {
  IPAddr base;
  int bits;
};

// The ranges above, parsed; an entry that does not parse is left out.
std::vector<IPRange> PermittedRanges();

}  // namespace keldra::platform::tlsca::internal
