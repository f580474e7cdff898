#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "cluster/bridge/envelope.h"
#include "cluster/raft/command_registry.h"
#include "lib/base/result.h"

namespace keldra::cluster::bridge {

// Re-seals connector secrets between this cluster's connector cipher and the form they cross
// the bridge in (sealed under the bridge secret). The local secret is read at every use, so a
// changed cluster secret takes effect at the next entry.
struct SecretCodec {
  std::function<std::string()> LocalSecret;
  std::string BridgeSecret;

  // A locally sealed secret in its transit form.
  Result<std::string> ConnectorOut(std::string_view sealed) const;
  // A transit form sealed under this cluster's cipher.
  Result<std::string> ConnectorIn(std::string_view transit) const;
};

// The federation's class of an entry, as the core's table of codes and the owners of the records
// the bridge carries (hosts and connectors) declare it.
raft::FederationClass FederationClassOf(raft::CommandType type, std::string_view payload);

// The entry as it may leave this cluster, and whether it goes at all: local-only entries stay,
// a site-local connector leaves without its secret, a route without its credentials, a shared
// connector with its secret in transit form and without its polling node.
std::pair<Envelope, bool> PrepareOutbound(const SecretCodec& codec, Envelope e);
// The entry as it may enter this cluster: local-only entries are refused, a shared connector's
// secret is sealed under this cluster's cipher.
std::pair<Envelope, bool> PrepareInbound(const SecretCodec& codec, Envelope e);

}  // namespace keldra::cluster::bridge
