#pragma once

#include <string_view>

#include "connectors/registry/entities.h"
#include "connectors/registry/service.h"
#include "lib/base/result.h"

namespace keldra::connectors::pbs {

// Proves that a token works against a backup server and names it "pbs/<host:port>". Holds no
// state.
class Prober final : public connectors::Prober {
 public:
  Result<ProbeResult> Probe(const Context& ctx, std::string_view endpoint,
                            std::string_view token_id, std::string_view secret,
                            bool skip_tls_verify) override;
};

// A refused token becomes the message the administrator sees, wrapping
// connectors::kErrAuthFailed; a token that authenticates but lacks privileges gets the hint how
// to grant them. Any other error is returned unchanged.
Error WrapAuth(const Error& err, std::string_view token_id);

}  // namespace keldra::connectors::pbs
