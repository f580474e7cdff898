#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/result.h"

namespace keldra::cluster::raft {

struct HTTPReply {
  int status = 0;
  std::string body;
  // The reply's Retry-After, as sent; empty when it has none.
  std::string retry_after;
};

// The request was given up because `abandon` said so.
inline const Sentinel kErrAbandoned{"request abandoned"};

// One POST of a JSON body, bounded by the timeout as a whole. A reply of any status is a reply;
// only a transport failure is an error. `abandon`, when given, is asked while the request runs;
// once it answers true the request ends with kErrAbandoned. A non-empty trust_pem is the set of
// authorities an https leader is verified against in place of the system's store.
Result<HTTPReply> PostJSON(const std::string& url, const std::string& body,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::chrono::nanoseconds timeout,
                           const std::function<bool()>& abandon = nullptr,
                           const std::string& trust_pem = {});

}  // namespace keldra::cluster::raft
