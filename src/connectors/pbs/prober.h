#pragma once

#include <string_view>

#include "connectors/registry/entities.h"
#include "connectors/registry/service.h"
#include "lib/base/result.h"

namespace keldra::connectors::pbs {

// Proves that a token works against a backup server and names it "pbs/<host:port>". Holds no
// state.
class Prober final : public connectors::registry::Prober {
 public:
  Result<registry::ProbeResult> Probe(const Context& ctx, std::string_view endpoint,
                                      std::string_view token_id, std::string_view secret,
                                      bool skip_tls_verify) override;
};

}  // namespace keldra::connectors::pbs
