#include "cluster/raft/control/catalog.h"

#include <algorithm>

#include "lib/base/strings.h"

namespace keldra::cluster::raft::control {

std::string BrowserURL(std::string_view url, const std::vector<std::string>& capabilities) {
  std::string out(strings::Trim(url));
  while (!out.empty() && out.back() == '/') out.pop_back();
  const bool tls =
      std::find(capabilities.begin(), capabilities.end(), "https") != capabilities.end();
  if (tls && out.starts_with("http://")) out = "https://" + out.substr(7);
  return out;
}

}  // namespace keldra::cluster::raft::control
