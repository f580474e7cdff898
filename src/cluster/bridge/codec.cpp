/*
 * Decides which log entries may cross the bridge between clusters and rewrites their payloads on
 * the way. Both directions first classify the entry against one shared registry of declarations,
 * then act on the class. Connector secrets make two hops: the sender opens its local seal and
 * seals again under the bridge secret, and the receiver does the reverse with its own local
 * secret. Both clusters therefore need the same BridgeSecret.
 */
#include "cluster/bridge/codec.h"

#include "appbackup/server/federation.h"
#include "auth/users/commands.h"
#include "cluster/hosts/commands.h"
#include "cluster/raft/federation.h"
#include "connectors/registry/cipher.h"
#include "connectors/registry/commands.h"
#include "gateway/model/federation.h"
#include "gateway/model/payloads.h"
#include "platform/secretbox/secretbox.h"

namespace keldra::cluster::bridge {

namespace {

using raft::FederationClass;

using connectors::registry::ConnectorUpsertPayload;

// The declarations are pure functions of a payload, the same for every bridge of the process:
// made once, never changed.
const raft::CommandRegistry& Declarations() {
  static const raft::CommandRegistry declared = [] {
    raft::CommandRegistry r;
    // Neither can fail on a fresh registry: their codes are named and declared once.
    (void)hosts::DeclareFederation(r);
    (void)auth::users::DeclareFederation(r);
    (void)connectors::registry::DeclareFederation(r);
    (void)gateway::DeclareFederation(r);
    (void)appbackup::server::DeclareFederation(r);
    return r;
  }();
  return declared;
}

std::string Local(const SecretCodec& c) { return c.LocalSecret ? c.LocalSecret() : ""; }

// Re-encodes a connector upsert with its secret converted; false when it cannot be.
template <typename Convert>
bool ConvertConnectorSecret(Envelope& e, Convert convert, bool drop_poller) {
  auto p = raft::DecodePayload<ConnectorUpsertPayload>(e.Payload);
  if (!p) return false;
  auto secret = convert(p->SecretEnc.bytes);
  if (!secret) return false;
  p->SecretEnc.bytes = std::move(*secret);
  if (drop_poller) p->PollerNode.clear();
  e.Payload = raft::EncodePayload(*p);
  return true;
}

}  // namespace

raft::FederationClass FederationClassOf(raft::CommandType type, std::string_view payload) {
  return raft::ClassifyForFederation(&Declarations(), type, payload);
}

Result<std::string> SecretCodec::ConnectorOut(std::string_view sealed) const {
  // A connector without a secret crosses as such; an empty value is not a decryption failure.
  if (sealed.empty()) return std::string();
  std::string local = Local(*this);
  connectors::registry::Cipher cipher([local] { return local; });
  auto plain = cipher.Decrypt(sealed);
  if (!plain) return Fail(Wrap("decrypt local connector secret", plain.error()));
  // The purpose and the secret must match those ConnectorIn opens with, or the receiver cannot
  // read the value.
  return platform::secretbox::Seal(platform::secretbox::kPurposeBridgeConnector, BridgeSecret,
                                   *plain);
}

Result<std::string> SecretCodec::ConnectorIn(std::string_view transit) const {
  if (transit.empty()) return std::string();
  auto plain = platform::secretbox::Open(platform::secretbox::kPurposeBridgeConnector, BridgeSecret,
                                         transit);
  if (!plain) return Fail(Wrap("open transit connector secret", plain.error()));
  std::string local = Local(*this);
  connectors::registry::Cipher cipher([local] { return local; });
  return cipher.Encrypt(*plain);
}

// When the flag is false the returned entry has its original payload, possibly with a locally
// sealed secret inside, so callers must check the flag before sending.
std::pair<Envelope, bool> PrepareOutbound(const SecretCodec& codec, Envelope e) {
  auto cls = FederationClassOf(e.Type, e.Payload);
  switch (cls) {
    case FederationClass::kLocal:
      return {std::move(e), false};
    case FederationClass::kHost:
      return {std::move(e), true};
    case FederationClass::kSite:
      if (e.Type == connectors::registry::command::kConnectorUpsert) {
        auto stripped = connectors::registry::StripConnectorSecret(e.Payload);
        // A payload that cannot be stripped is held back instead of leaving with its secret.
        if (!stripped) return {std::move(e), false};
        e.Payload = std::move(*stripped);
      } else if (e.Type == gateway::command::kGatewayRouteUpsert) {
        auto blanked = gateway::BlankRouteSecrets(e.Payload);
        if (!blanked) return {std::move(e), false};
        e.Payload = std::move(*blanked);
      }
      return {std::move(e), true};
    case FederationClass::kShared:
      if (e.Type == connectors::registry::command::kConnectorUpsert) {
        bool ok = ConvertConnectorSecret(
            e, [&](const std::string& s) { return codec.ConnectorOut(s); }, true);
        return {std::move(e), ok};
      }
      return {std::move(e), true};
  }
  // Reached only by a class value outside the four cases; such an entry stays home.
  return {std::move(e), false};
}

std::pair<Envelope, bool> PrepareInbound(const SecretCodec& codec, Envelope e) {
  auto cls = FederationClassOf(e.Type, e.Payload);
  if (cls == FederationClass::kLocal) return {std::move(e), false};
  if (cls == FederationClass::kShared &&
      e.Type == connectors::registry::command::kConnectorUpsert) {
    // The poller is kept as received, because PrepareOutbound has already cleared it on the
    // sending side. A secret that cannot be opened refuses the whole entry.
    bool ok = ConvertConnectorSecret(
        e, [&](const std::string& s) { return codec.ConnectorIn(s); }, false);
    return {std::move(e), ok};
  }
  return {std::move(e), true};
}

}  // namespace keldra::cluster::bridge
