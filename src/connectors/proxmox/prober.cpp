/*
 * Tests a token by reading the version, the cluster status and the resources in turn, and gathers
 * from them a name, a fingerprint, the nodes and the guests' MACs and UUIDs. When one of these
 * three calls fails, the probe ends and the error passes through WrapAuth, which rewrites it only
 * if it carries an AuthError. A guest whose config cannot be read does not fail the probe.
 */
#include "connectors/proxmox/prober.h"

#include <algorithm>

#include "connectors/proxmox/client.h"
#include "lib/base/strings.h"
#include "lib/httpclient/httpclient.h"

namespace keldra::connectors::proxmox {

Error WrapTokenAuth(const Error& err, std::string_view word, std::string_view no_privileges) {
  const AuthError* auth = err.Detail<AuthError>();
  if (auth == nullptr) return err;
  std::string text = std::string(registry::kErrAuthFailed.Message()) + ": " + std::string(word) +
                     ": authentication failed (" + auth->Status + ")";
  // The status text tells a refused token from one that was accepted but lacks privileges; the
  // hint is added in the second case alone. Both wrap the same error, so callers can test for
  // kErrAuthFailed either way.
  if (auth->Status.find("Permission check failed") == std::string::npos) {
    return WrapAs(registry::kErrAuthFailed, text, err);
  }
  return WrapAs(registry::kErrAuthFailed, text + std::string(no_privileges), err);
}

Error WrapAuth(const Error& err, std::string_view token_id) {
  std::string token(token_id);
  return WrapTokenAuth(err, "proxmox",
                       ". The token is valid but has no privileges — with Privilege Separation "
                       "enabled (the Proxmox default) permissions must be granted to the token "
                       "itself, not just the user. On the PVE node run:\n"
                       "pveum acl modify / -token '" +
                           token +
                           "' -role PVEAuditor\n"
                           "or in the UI: Datacenter → Permissions → Add → API Token Permission "
                           "→ path /, token " +
                           token + ", role PVEAuditor");
}

Result<registry::ProbeResult> Prober::Probe(const Context& ctx, std::string_view endpoint,
                                            std::string_view token_id, std::string_view secret,
                                            bool skip_tls_verify) {
  auto client = Client::New(endpoint, token_id, secret, skip_tls_verify);
  if (!client) return Fail(client.error());
  registry::ProbeResult out;
  auto version = client->Version(ctx);
  if (!version) return Fail(WrapAuth(version.error(), token_id));
  out.Version = *version;

  auto status = client->ClusterStatus(ctx);
  if (!status) return Fail(WrapAuth(status.error(), token_id));
  std::string name;
  // The outer loop sets the preference: a cluster item wins wherever it stands in the reply. Items
  // node "pve1" and then cluster "lab" give "cluster/lab"; without a named cluster item the first
  // named node is taken.
  for (const char* type : {"cluster", "node"}) {
    for (const auto& item : *status) {
      if (item.Type == type && !item.Name.empty()) {
        name = std::string(type) + "/" + item.Name;
        break;
      }
    }
    if (!name.empty()) break;
  }
  if (name.empty())
    return Failf("proxmox: /cluster/status returned no node — token lacks Sys.Audit?");
  out.ClusterName = name;
  out.Fingerprint = name;
  // Separate single hypervisors can bear the same node name, so the endpoint tells them apart:
  // "node/pve" reached at host "alpha", port 8006, becomes "node/pve@alpha:8006". An endpoint that
  // yields no host leaves the bare name.
  if (name.starts_with("node/")) {
    std::string e(strings::Trim(endpoint));
    while (e.ends_with('/')) e.pop_back();
    if (auto url = httpclient::ParseURL(e); url && !url->host.empty()) {
      out.Fingerprint = name + "@" + url->HostPort();
    }
  }

  auto resources = client->ClusterResources(ctx);
  if (!resources) return Fail(WrapAuth(resources.error(), token_id));
  for (const auto& r : *resources) {
    if (r.Type == "node") {
      out.Nodes.push_back(r.Node);
      continue;
    }
    // Templates and other resources, such as storage, are left out before the count.
    if ((r.Type != "qemu" && r.Type != "lxc") || r.Template == 1) continue;
    ++out.GuestCount;
    auto config = client->GuestConfig(ctx, r.Node, r.Type, r.VMID);
    // The guest is already counted, so GuestCount may exceed the number of guests that supplied a
    // MAC or UUID.
    if (!config) continue;
    for (auto& mac : ConfigMACs(*config)) out.GuestMACs.push_back(std::move(mac));
    if (std::string uuid = SMBIOSUUID(*config); !uuid.empty()) out.GuestUUIDs.push_back(uuid);
  }
  std::sort(out.Nodes.begin(), out.Nodes.end());
  return out;
}

}  // namespace keldra::connectors::proxmox
