#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace keldra::cluster::hosts {

// An operator-facing fault that a node reports about itself, shown with its host in listings.
struct NodeAlert {
  std::string Kind;
  std::string Severity;
  std::string Title;
  std::string Detail;
  std::string Action;
  std::string Fix;
  std::string FixTarget;
  std::string NodeID;
  std::string AdvertiseAddr;
  std::string AdvertiseURL;
  std::string LocalIPv4;
  std::string NodeURL;
  std::chrono::system_clock::time_point Since{};

  bool operator==(const NodeAlert&) const = default;
};

nlohmann::ordered_json ToJson(const NodeAlert& alert);

}  // namespace keldra::cluster::hosts
