#pragma once

#include <string_view>

#include "connectors/registry/entities.h"
#include "connectors/registry/service.h"
#include "lib/base/result.h"

namespace keldra::connectors::proxmox {

// Proves that a token works against a hypervisor and names the remote system: "cluster/<name>"
// for a cluster, "node/<name>@<host:port>" for a single hypervisor. Holds no state.
class Prober final : public connectors::registry::Prober {
 public:
  Result<registry::ProbeResult> Probe(const Context& ctx, std::string_view endpoint,
                                      std::string_view token_id, std::string_view secret,
                                      bool skip_tls_verify) override;
};

// A refused token becomes the message the administrator sees, wrapping
// connectors::registry::kErrAuthFailed; a token that authenticates but lacks privileges gets the
// hint how to grant them. Any other error is returned unchanged.
Error WrapAuth(const Error& err, std::string_view token_id);

// WrapAuth for a Proxmox API that `word` names: `no_privileges` is the hint for a token that
// authenticates but lacks privileges.
Error WrapTokenAuth(const Error& err, std::string_view word, std::string_view no_privileges);

}  // namespace keldra::connectors::proxmox
