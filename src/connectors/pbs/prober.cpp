#include "connectors/pbs/prober.h"

#include "connectors/pbs/client.h"
#include "connectors/proxmox/prober.h"

namespace keldra::connectors::pbs {

namespace {

// A refused token becomes the message the administrator sees, wrapping
// connectors::registry::kErrAuthFailed; a token that authenticates but lacks privileges gets the
// hint how to grant them. Any other error is returned unchanged.
Error WrapAuth(const Error& err, std::string_view token_id) {
  return proxmox::WrapTokenAuth(
      err, "pbs",
      ". The token is valid but has no privileges — with Privilege Separation enabled (the PBS "
      "default) permissions must be granted to the token itself. In the PBS UI: Configuration → "
      "Access Control → Permissions → Add → API Token Permission → path /, token " +
          std::string(token_id) + ", role Audit");
}

}  // namespace

Result<registry::ProbeResult> Prober::Probe(const Context& ctx, std::string_view endpoint,
                                            std::string_view token_id, std::string_view secret,
                                            bool skip_tls_verify) {
  auto client = Client::New(endpoint, token_id, secret, skip_tls_verify);
  if (!client) return Fail(client.error());
  auto version = client->Version(ctx);
  if (!version) return Fail(WrapAuth(version.error(), token_id));
  std::string node = client->NodeName(ctx);
  if (auto status = client->GetNodeStatus(ctx, node); !status) {
    return Fail(WrapAuth(status.error(), token_id));
  }
  auto stores = client->GetDatastoreUsage(ctx);
  if (!stores) return Fail(WrapAuth(stores.error(), token_id));
  registry::ProbeResult out;
  out.Fingerprint = "pbs/" + client->Host();
  out.ClusterName = client->Host();
  out.Version = *version;
  out.Nodes = {node};
  out.GuestCount = static_cast<std::int64_t>(stores->size());
  return out;
}

}  // namespace keldra::connectors::pbs
