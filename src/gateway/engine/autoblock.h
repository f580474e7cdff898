#pragma once

#include <memory>

#include "gateway/engine/config.h"
#include "gateway/model/entities.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

// The automatic-blocking policy as stored: two replicated settings, the switch with its
// threshold and lifetime under one key and the exemption list under another (federated
// clusters share the list, each keeps its own switch), shown to the service as one document.
namespace keldra::gateway::engine {

// One store over the two keys. Writing writes only the key whose text changed.
std::unique_ptr<ConfigStore> NewSplitAutoBlockStore(const ConfigStore& policy,
                                                    const ConfigStore& exempt);

// The policy under the store: no store or nothing stored is the zero policy (off); a failed
// read that error; text that is no policy "gateway: corrupt auto-block config: …".
Result<AutoBlockConfig> LoadAutoBlockConfig(const Context& ctx, const ConfigStore* store);

}  // namespace keldra::gateway::engine
