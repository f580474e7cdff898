#include "cluster/bridge/codec.h"

#include "cluster/raft/command_types.h"
#include "cluster/raft/federation.h"
#include "connectors/registry/cipher.h"
#include "platform/secretbox/secretbox.h"

namespace keldra::cluster::bridge {

namespace {

using raft::FederationClass;

std::string Local(const SecretCodec& c) { return c.LocalSecret ? c.LocalSecret() : ""; }

// Re-encodes a connector upsert with its secret converted; false when it cannot be.
template <typename Convert>
bool ConvertConnectorSecret(Envelope& e, Convert convert, bool drop_poller) {
  auto p = raft::DecodePayload<raft::ConnectorUpsertPayload>(e.Payload);
  if (!p) return false;
  auto secret = convert(p->SecretEnc.bytes);
  if (!secret) return false;
  p->SecretEnc.bytes = std::move(*secret);
  if (drop_poller) p->PollerNode.clear();
  e.Payload = raft::EncodePayload(*p);
  return true;
}

}  // namespace

Result<std::string> SecretCodec::ConnectorOut(std::string_view sealed) const {
  if (sealed.empty()) return std::string();
  std::string local = Local(*this);
  connectors::registry::Cipher cipher([local] { return local; });
  auto plain = cipher.Decrypt(sealed);
  if (!plain) return Fail(Wrap("decrypt local connector secret", plain.error()));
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

std::pair<Envelope, bool> PrepareOutbound(const SecretCodec& codec, Envelope e) {
  auto cls = raft::ClassifyForFederation(e.Type, e.Payload);
  switch (cls) {
    case FederationClass::kLocal:
      return {std::move(e), false};
    case FederationClass::kHost:
      return {std::move(e), true};
    case FederationClass::kSite:
      if (e.Type == raft::command::kConnectorUpsert) {
        auto stripped = raft::StripConnectorSecret(e.Payload);
        if (!stripped) return {std::move(e), false};
        e.Payload = std::move(*stripped);
      } else if (e.Type == raft::command::kGatewayRouteUpsert) {
        auto blanked = raft::BlankRouteSecrets(e.Payload);
        if (!blanked) return {std::move(e), false};
        e.Payload = std::move(*blanked);
      }
      return {std::move(e), true};
    case FederationClass::kShared:
      if (e.Type == raft::command::kConnectorUpsert) {
        bool ok = ConvertConnectorSecret(
            e, [&](const std::string& s) { return codec.ConnectorOut(s); }, true);
        return {std::move(e), ok};
      }
      return {std::move(e), true};
  }
  return {std::move(e), false};
}

std::pair<Envelope, bool> PrepareInbound(const SecretCodec& codec, Envelope e) {
  auto cls = raft::ClassifyForFederation(e.Type, e.Payload);
  if (cls == FederationClass::kLocal) return {std::move(e), false};
  if (cls == FederationClass::kShared && e.Type == raft::command::kConnectorUpsert) {
    bool ok = ConvertConnectorSecret(
        e, [&](const std::string& s) { return codec.ConnectorIn(s); }, false);
    return {std::move(e), ok};
  }
  return {std::move(e), true};
}

}  // namespace keldra::cluster::bridge
