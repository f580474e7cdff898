#pragma once

#include <string>

namespace keldra::platform::appicons {

// Where icons come from; every one is a setting so that tests serve them from loopback.
struct Options {
  std::string dashboard_icons_url = "https://cdn.jsdelivr.net/gh/homarr-labs/dashboard-icons";
  std::string indexed_icons_url = "https://cdn.jsdelivr.net/gh/selfhst/icons";
  std::string simple_icons_url = "https://cdn.jsdelivr.net/npm/simple-icons@latest/icons";
  std::string index_url =
      "https://data.jsdelivr.com/v1/packages/gh/selfhst/icons@main?structure=flat";
  std::string favicon_service_url = "https://icons.duckduckgo.com/ip3/";
};

}  // namespace keldra::platform::appicons
