#pragma once

#include <chrono>
#include <string>

#include "lib/base/result.h"

namespace keldra::cluster::raft::control {

// Opens a TCP connection to "host:port" within the limit and closes it at once; the error says
// why it could not (unresolvable, refused, timed out).
keldra::Status DialTCP(const std::string& address, std::chrono::milliseconds limit);

}  // namespace keldra::cluster::raft::control
