#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keldra::cluster::raft::control {

// The URL a browser should open for a node's advertised base URL: without a trailing "/", and
// with the https scheme when the node serves TLS ("https" among its capability words).
std::string BrowserURL(std::string_view url, const std::vector<std::string>& capabilities);

// A node's base URL from its Raft address's host and the HTTP listen address's port (8080 when
// that has none): the address peers reach it at, with the port its API listens on. Empty when
// the Raft address names no host.
std::string DeriveNodeURL(std::string_view raft_addr, std::string_view http_addr, bool tls = false);

}  // namespace keldra::cluster::raft::control
