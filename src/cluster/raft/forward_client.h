#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/result.h"

namespace keldra::cluster::raft {

struct HTTPReply {
  int status = 0;
  std::string body;
};

// One POST of a JSON body, bounded by the timeout as a whole. A reply of any status is a reply;
// only a transport failure is an error.
Result<HTTPReply> PostJSON(const std::string& url, const std::string& body,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::chrono::nanoseconds timeout);

}  // namespace keldra::cluster::raft
