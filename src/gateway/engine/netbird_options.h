#pragma once

#include <nlohmann/json.hpp>

#include "gateway/model/entities.h"
#include "lib/base/result.h"

// The NetBird options of a route request, checked and brought to the form a route stores.
namespace keldra::gateway::engine {

// Checks the `netbird` member of a request (null: no member, taken as empty options) against
// the converted `route` (its target scheme and path prefix matter) and returns the normal
// form: defaults filled in, SSO groups only with auth "sso", the override's label dropped.
// A password or PIN sent is checked for its shape only; sealing it is the caller's work.
// Refusals wrap kErrValidation.
Result<NetBirdOptions> NormalizeNetBirdOptions(const Route& route, const nlohmann::json* options);

}  // namespace keldra::gateway::engine
