#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keldra::cluster::raft::control {

// The URL a browser should open for a node's advertised base URL: without a trailing "/", and
// with the https scheme when the node serves TLS ("https" among its capability words).
std::string BrowserURL(std::string_view url, const std::vector<std::string>& capabilities);

}  // namespace keldra::cluster::raft::control
