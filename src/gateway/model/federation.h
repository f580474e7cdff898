#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/raft/command_registry.h"
#include "gateway/model/payloads.h"
#include "lib/base/result.h"
#include "lib/db/database.h"

// How the gateway's records cross between the clusters of a federation: a route stays with its
// site (its hub keeps a copy without credentials in the site's mirror), a block of a public range
// is shared with every site, and of the settings documents the exemption list is shared while
// the others stay with their site.
namespace keldra::gateway {

Status DeclareFederation(cluster::raft::CommandRegistry& registry);

// Whether the address (alone or written as a CIDR block; only the address counts) is a public
// one: not private, loopback, link-local, unspecified, multicast or carrier-grade NAT.
bool CIDRIsPublic(std::string_view text);

// The blocks this cluster hands a newcomer of the federation: those of public ranges, as the
// upsert that carries them (the site they came from and their stamps stay behind).
Result<std::vector<GatewayBlockUpsertPayload>> SharedBlocks(db::Database& db);

// Every route as the hub's mirror of this site keeps it: its columns as stored, without the id
// and the stamps, credentials still in (the bridge blanks them before anything leaves).
Result<std::vector<nlohmann::ordered_json>> MirroredRoutes(db::Database& db);

// A route's payload (any object) with each credential member that is present emptied; keys come
// out sorted.
Result<std::string> BlankRouteSecrets(std::string_view payload);

}  // namespace keldra::gateway
