/*
 * Tells the raft command registry how far each gateway route and block command travels in a
 * federation, and supplies the conversions this needs. Route commands are classed as the site's
 * own and carry a mirror hook that builds a record from the payload, while a block upsert is
 * classed by its own range through CIDRIsPublic. SharedBlocks applies that same predicate to the
 * stored rows, so the hand-over to a newcomer and the live commands agree on what is public. No
 * state is kept here: the registry receives the hooks, and the two readers query the database on
 * each call.
 */
#include "gateway/model/federation.h"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "gateway/model/entities.h"
#include "gateway/model/payloads.h"
#include "lib/base/ipaddr.h"
#include "lib/base/strings.h"
#include "lib/db/row.h"
#include "lib/record/table_json.h"

namespace keldra::gateway {

namespace {

namespace raft = cluster::raft;
using raft::FederationClass;

// The upsert and the delete of a route both use this kind together with route_id, so they must
// stay equal for a delete to address the record its upsert made.
constexpr std::string_view kMirrorKind = "gateway_route";

// The route members that hold credentials: a copy kept or shown elsewhere carries them empty.
constexpr std::array kRouteSecretKeys = {"basic_auth_users", "basic_auth", "forward_auth_url",
                                         "netbird_password_enc", "netbird_pin_enc"};

// Takes one to three decimal digits and no sign or space. The length cap keeps n at 999 or below,
// so the sum cannot overflow.
bool IsPrefixLenValid(std::string_view len, bool v4) {
  if (len.empty() || len.size() > 3) return false;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= (v4 ? 32 : 128);
}

// Gives no record when the payload does not parse, is not an object or has no string route_id, so
// a copy is never made without a key or with credentials unblanked.
std::optional<raft::MirrorRecord> RouteMirror(std::string_view payload) {
  auto j = raft::ParsePayload(payload);
  if (!j || !j->is_object()) return std::nullopt;
  auto id = j->find("route_id");
  if (id == j->end() || !id->is_string()) return std::nullopt;
  auto blanked = BlankRouteSecrets(payload);
  if (!blanked) return std::nullopt;
  return raft::MirrorRecord{std::string(kMirrorKind), id->get<std::string>(), *blanked, false};
}

// The class comes first so that std::bind_front can fix it, leaving a callable that takes just the
// payload and ignores it.
FederationClass Always(FederationClass c, std::string_view) { return c; }

}  // namespace

bool CIDRIsPublic(std::string_view text) {
  std::string_view t = strings::Trim(text);
  std::string_view addr = t;
  std::optional<std::string_view> len;
  if (auto slash = t.find('/'); slash != std::string_view::npos) {
    addr = t.substr(0, slash);
    len = t.substr(slash + 1);
  }
  auto a = ParseIPBytes(addr);
  if (!a) return false;
  bool v4 = IsV4Mapped(*a) && addr.find(':') == std::string_view::npos;
  if (len && !IsPrefixLenValid(*len, v4)) return false;

  if (IsV4Mapped(*a)) {
    const unsigned char* b = &(*a)[12];
    if (b[0] == 10 || b[0] == 127) return false;
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
    // The mask keeps the top four bits of the second byte, which covers 172.16 to 172.31: 31 &
    // 0xF0 is 16 and is refused, 32 & 0xF0 is 32 and passes.
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;
    if (b[0] == 192 && b[1] == 168) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    if ((b[0] & 0xF0) == 224) return false;
    if (b[0] == 100 && (b[1] & 0xC0) == 0x40) return false;
    return true;
  }
  const auto& b = *a;
  bool zero = true;
  for (int i = 0; i < 15; ++i) zero = zero && b[i] == 0;
  if (zero && (b[15] == 0 || b[15] == 1)) return false;     // :: and ::1
  if ((b[0] & 0xFE) == 0xFC) return false;                  // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
  if (b[0] == 0xFF) return false;                           // ff00::/8
  return true;
}

Result<std::string> BlankRouteSecrets(std::string_view payload) {
  nlohmann::json j;  // sorted keys
  try {
    j = nlohmann::json::parse(payload);
  } catch (const std::exception& e) {
    return Failf("{}", e.what());
  }
  if (!j.is_object()) return Failf("raft: route payload is not an object");
  for (const char* key : kRouteSecretKeys) {
    // The test comes first because operator[] would insert a missing key.
    if (j.contains(key)) j[key] = "";
  }
  return j.dump();
}

// Returns at the first declaration the registry refuses, without undoing the earlier ones. A block
// delete carries a block_id and no range to judge, so it is classed as shared in every case.
Status DeclareFederation(raft::CommandRegistry& registry) {
  const auto site = std::bind_front(Always, FederationClass::kSite);
  // Elements of a braced list are const, so each pair is copied into the binding and std::move
  // takes from that copy.
  for (auto [code, hooks] : {
           std::pair{command::kGatewayRouteUpsert,
                     raft::FederationHooks{.Classify = site, .Mirror = RouteMirror}},
           std::pair{command::kGatewayRouteDelete,
                     raft::FederationHooks{.Classify = site,
                     .Mirror = raft::MirrorKeyedBy(std::string(kMirrorKind),
                                                   &GatewayRouteDeletePayload::RouteID, true)}},
           std::pair{command::kGatewayBlockUpsert,
                     raft::FederationHooks{.Classify =
                                               [](std::string_view payload) {
                                                 auto p =
                                                     raft::DecodePayload<GatewayBlockUpsertPayload>(
                                                         payload);
                                                 // A payload that cannot be decoded stays local.
                                                 if (!p) return FederationClass::kLocal;
                                                 return CIDRIsPublic(p->CIDR)
                                                            ? FederationClass::kShared
                                                            : FederationClass::kLocal;
                                               }}},
           std::pair{command::kGatewayBlockDelete,
                     raft::FederationHooks{.Classify =
                                               std::bind_front(Always, FederationClass::kShared)}},
       }) {
    if (auto st = registry.Declare(code, std::move(hooks)); !st) return st;
  }
  // The exemption list protects every site alike; the other settings documents are the site's.
  if (auto st = registry.DeclareConfigKey(
          {.Key = std::string(kAutoBlockExemptKey), .Class = FederationClass::kShared});
      !st) {
    return st;
  }
  return registry.DeclareConfigKey(
      {.Key = "gateway_", .Class = FederationClass::kSite, .Prefix = true});
}

// The filter runs here because the rule works on text, not in SQL. A NULL cidr becomes empty,
// which is not public, so that row is dropped.
Result<std::vector<GatewayBlockUpsertPayload>> SharedBlocks(db::Database& db) {
  return db.Read([&](db::Session& s) -> Result<std::vector<GatewayBlockUpsertPayload>> {
    std::vector<GatewayBlockUpsertPayload> out;
    soci::rowset<soci::row> rows =
        (s.Sql().prepare << "SELECT block_id, cidr, reason, source, created_by, expires_at FROM " +
                                std::string(Block::TableName()));
    for (const auto& r : rows) {
      // The numeric indexes follow the SELECT list, so change both together.
      GatewayBlockUpsertPayload b{.BlockID = db::OptText(r, 0, "block_id").value_or(""),
                                  .CIDR = db::OptText(r, 1, "cidr").value_or(""),
                                  .Reason = db::OptText(r, 2, "reason").value_or(""),
                                  .Source = db::OptText(r, 3, "source").value_or(""),
                                  .CreatedBy = db::OptText(r, 4, "created_by").value_or(""),
                                  .ExpiresAt = db::OptTime(r, "expires_at")};
      if (CIDRIsPublic(b.CIDR)) out.push_back(std::move(b));
    }
    return out;
  });
}

Result<std::vector<nlohmann::ordered_json>> MirroredRoutes(db::Database& db) {
  return record::RowsAsJSON(db, Route::TableName(), {"id", "created_at", "updated_at"});
}

}  // namespace keldra::gateway
