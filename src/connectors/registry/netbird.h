#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/registry/entities.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

// Connecting one NetBird account: the request, the preview the wizard shows, the management URL's
// normal form and fingerprint, and the checks of the probe-address overrides.
namespace keldra::connectors::registry {

inline const Sentinel kErrInvalidAPIURL{"invalid API URL"};
inline const Sentinel kErrInvalidProbeEndpoint{"invalid probe endpoint"};
inline const Sentinel kErrAlreadyConfigured{"a connector of this type is already configured"};
inline const Sentinel kErrNetBirdUnavailable{"netbird connector is not available on this node"};

// NetBird's cloud management service, used when the endpoint is left empty.
inline constexpr std::string_view kNetBirdCloudURL = "https://api.netbird.io";
inline constexpr std::size_t kMaxRelays = 32;

struct NetBirdRequest {
  std::string Endpoint;
  std::string Secret;
  std::string Signal;
  std::string STUN;
  // Absent differs from an empty list: an empty list removes the stored relays.
  std::optional<std::vector<std::string>> Relays;
};

struct NetBirdMatchedHost {
  std::uint64_t HostID = 0;
  std::string HostName;
  std::string PeerName;
  std::string By;
};

struct NetBirdPreview {
  std::int64_t Peers = 0;
  std::int64_t PeersOnline = 0;
  std::int64_t Networks = 0;
  std::int64_t Groups = 0;
  std::int64_t ReverseProxyServices = 0;
  std::vector<NetBirdMatchedHost> MatchedHosts;
};

nlohmann::ordered_json ToJson(const NetBirdPreview& p);

// Reads the account once with the management URL and token just entered. A refused token is an
// error that wraps kErrAuthFailed.
class NetBirdProber {
 public:
  virtual ~NetBirdProber() = default;
  virtual Result<NetBirdPreview> ProbeNetBird(const Context& ctx, std::string_view endpoint,
                                              std::string_view token) = 0;
};

struct NetBirdCreated {
  Connector Row;
  NetBirdPreview Preview;
  bool Existed = false;
};

// The management URL as stored: trimmed, trailing "/" and one trailing "/api" removed; the cloud
// service for an empty text.
std::string NormalizeNetBirdEndpoint(std::string_view endpoint);
// "netbird/" and the lower-cased host[:port] of the normalised URL; http(s) only, without a user
// name or password (refused without quoting the URL).
Result<std::string> NetBirdFingerprint(std::string_view endpoint);
// Checks the signal, STUN and relay overrides.
Status ValidateNetBirdOverrides(const NetBirdRequest& req);
// The stored config with the request's overrides merged in (empty when nothing is left).
Result<std::string> MergeNetBirdConfig(std::string_view stored, const NetBirdRequest& req);

}  // namespace keldra::connectors::registry
