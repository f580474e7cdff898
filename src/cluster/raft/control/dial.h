#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace keldra::cluster::raft::control {

// Opens a TCP connection to "host:port" within the limit and closes it at once; the error says
// why it could not (unresolvable, refused, timed out). With `allow`, a name with an address it
// refuses is not dialled at all: the error wraps httpclient::kErrAddressRefused and names the
// address.
keldra::Status DialTCP(const std::string& address, std::chrono::milliseconds limit,
                       const std::function<bool(std::string_view ip)>& allow = {});

}  // namespace keldra::cluster::raft::control
