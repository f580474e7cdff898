#include "cluster/raft/control/catalog.h"

#include <algorithm>

#include "lib/base/strings.h"
#include "lib/raft/addresses.h"

namespace keldra::cluster::raft::control {

std::string BrowserURL(std::string_view url, const std::vector<std::string>& capabilities) {
  std::string out(strings::Trim(url));
  while (!out.empty() && out.back() == '/') out.pop_back();
  const bool tls =
      std::find(capabilities.begin(), capabilities.end(), "https") != capabilities.end();
  if (tls && out.starts_with("http://")) out = "https://" + out.substr(7);
  return out;
}

std::string DeriveNodeURL(std::string_view raft_addr, std::string_view http_addr, bool tls) {
  auto raft = keldra::raft::SplitHostPort(strings::Trim(raft_addr));
  if (!raft || raft->first.empty()) return "";
  std::string port = "8080";
  if (auto http = keldra::raft::SplitHostPort(strings::Trim(http_addr)); http) {
    port = std::to_string(http->second);
  }
  const std::string& host = raft->first;
  const std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(tls ? "https://" : "http://") + bracketed + ":" + port;
}

}  // namespace keldra::cluster::raft::control
