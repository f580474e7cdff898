/*
 * Works out what the gateway's stored records mean: it splits their text lists, fills in defaults
 * for unset members, checks and canonicalises the blocking policy, and describes the tables and
 * JSON forms. Members keep the raw stored values, where zero or empty often stands for a default,
 * so callers should ask the Effective methods and list methods instead of reading the members.
 * Hostnames and PathPrefixes also set the form in which the conflict check compares routes.
 * Address work goes through the CIDR helpers, and text that does not parse there matches nothing
 * when looked up but is an error when an exemption is written. Nothing here keeps state between
 * calls; only AddExempt and Normalize change their record.
 */
#include "gateway/model/entities.h"

#include <algorithm>
#include <cmath>

#include "gateway/model/cidr.h"
#include "lib/base/strings.h"
#include "lib/record/json.h"
#include "lib/record/row.h"

namespace keldra::gateway {

namespace {

// The most exemptions the policy holds; more would make every check slow and the list unreadable.
constexpr std::size_t kMaxExempt = 512;
// Applies to a threshold that is set; zero passes Normalize as well and selects the default.
constexpr std::int64_t kMinThreshold = 40;
// 2160 hours are 90 days.
constexpr double kMaxTTLHours = 2160;

// The pieces are copied out, so the result does not depend on the lifetime of the text. For
// example "a, ,b," split at commas gives a and b.
std::vector<std::string> SplitAt(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Start may equal the size, where substr still yields an empty piece. The last round sets start
  // to size + 1, which ends the loop.
  while (start <= text.size()) {
    auto end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = strings::Trim(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> SplitCSV(std::string_view text) { return SplitAt(text, ','); }
std::vector<std::string> SplitLines(std::string_view text) { return SplitAt(text, '\n'); }

// ---- Route --------------------------------------------------------------------------------

bool Route::ExposesGateway() const {
  if (NetBirdDeleting) return false;
  // An unset exposure counts as the gateway, so a route that never names one is still published
  // there.
  return Exposure.empty() || Exposure == kExposureGateway || Exposure == kExposureBoth;
}

bool Route::ExposesNetBird() const {
  if (NetBirdDeleting) return false;
  return Exposure == kExposureNetBird || Exposure == kExposureBoth;
}

std::string Route::NetBirdServiceID() const {
  return NetBirdStateRecord ? NetBirdStateRecord->ServiceID : std::string();
}

std::vector<std::string> Route::Hostnames() const {
  std::vector<std::string> out;
  auto add = [&](std::string_view name) {
    std::string lower = strings::ToLower(strings::Trim(name));
    if (lower.empty() || std::ranges::find(out, lower) != out.end()) return;
    out.push_back(std::move(lower));
  };
  add(Domain);
  for (const std::string& alias : SplitCSV(Aliases)) add(alias);
  return out;
}

std::vector<std::string> Route::PathPrefixes() const {
  std::vector<std::string> out;
  for (std::string& p : SplitCSV(PathPrefix)) {
    // Dropping "/" makes a route on "/" claim the same as one with no prefix at all. Other
    // prefixes stay as written, case and repeats included.
    if (p != "/") out.push_back(std::move(p));
  }
  return out;
}

std::string Route::FirstPathPrefix() const {
  auto prefixes = PathPrefixes();
  return prefixes.empty() ? std::string() : prefixes.front();
}

std::vector<std::string> Route::ExtraServers() const {
  // Works on a copy, so the stored text keeps its commas. "a:1,b:2" and the same two on separate
  // lines give the same list.
  std::string text = ExtraTargets;
  std::ranges::replace(text, ',', '\n');
  return SplitLines(text);
}

std::int64_t Route::EffectiveHealthCheckInterval() const {
  // The path switches the check on: without one the interval is ignored, and with one an interval
  // of zero or less becomes 10 seconds.
  if (strings::Trim(HealthCheckPath).empty()) return 0;
  return HealthCheckIntervalSeconds > 0 ? HealthCheckIntervalSeconds : 10;
}

bool Route::HasLimits() const {
  return MaxConnsPerIP > 0 || RateLimitRPS > 0 || ReadOnly || UpstreamTimeoutSeconds > 0 ||
         MaxBodyBytes > 0;
}

bool Route::Protected() const {
  return !BasicAuthUsers.empty() || !IPAllowList.empty() || !strings::Trim(ForwardAuthURL).empty();
}

std::string Route::PublicURL(const Config& cfg) const {
  if (IsStream()) {
    return (Protocol.empty() ? std::string("tcp") : Protocol) +
           "://*:" + std::to_string(ListenPort);
  }
  // Passthrough counts as https even when the route's TLS flag is off.
  bool https = TLS || IsPassthrough();
  std::string port;
  if (cfg.Mode == kGatewayManaged) {
    if (https && cfg.HTTPSPort != 0 && cfg.HTTPSPort != 443) {
      port = ":" + std::to_string(cfg.HTTPSPort);
    } else if (!https && cfg.HTTPPort != 0 && cfg.HTTPPort != 80) {
      port = ":" + std::to_string(cfg.HTTPPort);
    }
  }
  return std::string(https ? "https" : "http") + "://" + Domain + port + FirstPathPrefix();
}

// ---- Block --------------------------------------------------------------------------------

bool Block::Expired(TimePoint now) const {
  // A zero time is treated like an absent one, as permanent; compared as a date it would make the
  // block expired at once.
  if (!ExpiresAt || *ExpiresAt == TimePoint{}) return false;
  return now > *ExpiresAt;
}

bool Block::Contains(std::string_view ip) const {
  // The range is parsed anew on each call, so a caller testing many addresses against many blocks
  // pays for it every time.
  auto net = ParseRange(CIDR);
  auto addr = ParseIP(strings::Trim(ip));
  return net && addr && net->Contains(*addr);
}

// ---- Config -------------------------------------------------------------------------------

std::string Config::EffectiveAliasHeadersStrategy() const {
  return AliasHeadersStrategy.empty() ? "delete" : AliasHeadersStrategy;
}

std::string Config::EffectiveEncodedPathPolicy() const {
  return EncodedPathPolicy.empty() ? "strict" : EncodedPathPolicy;
}

// Three cases: -1 gives 0, a positive value is used as it is, and everything else, the unset 0
// included, gives 86400 seconds, which is one day.
std::int64_t Config::EffectiveRequestReadTimeoutSeconds() const {
  if (RequestReadTimeoutSeconds == -1) return 0;
  if (RequestReadTimeoutSeconds > 0) return RequestReadTimeoutSeconds;
  return 86400;
}

bool Config::IsNode(std::string_view mac, std::string_view system_host_id,
                    std::string_view hardware_uuid) const {
  // The MAC must be set for any node to match, even when the system id alone would decide.
  if (NodeMAC.empty()) return false;
  std::string_view sys = strings::Trim(system_host_id), hw = strings::Trim(hardware_uuid);
  // When both sides have an id, the ids decide alone and a mismatch does not fall back to the MAC.
  // NodeSystemID is not empty here, so a blank sys or hw cannot match by accident.
  if (!NodeSystemID.empty() && (!sys.empty() || !hw.empty())) {
    return NodeSystemID == sys || NodeSystemID == hw;
  }
  if (mac.empty()) return false;
  return strings::ToLower(strings::Trim(mac)) == strings::ToLower(strings::Trim(NodeMAC));
}

Result<Config> ParseConfig(std::string_view text) {
  Config cfg;
  if (strings::Trim(text).empty()) return cfg;
  // Both malformed JSON and a member FromJson rejects by throwing end up as a failed result, so a
  // half-filled configuration is not returned.
  try {
    record::FromJson(nlohmann::ordered_json::parse(text), cfg);
  } catch (const std::exception& e) {
    return Failf("gateway: corrupt config: {}", e.what());
  }
  return cfg;
}

// ---- AutoBlockConfig ----------------------------------------------------------------------

std::int64_t AutoBlockConfig::EffectiveThreshold() const { return Threshold > 0 ? Threshold : 70; }

std::chrono::nanoseconds AutoBlockConfig::EffectiveTTL() const {
  // Fractions of an hour are kept: 1.5 hours become 5.4e12 nanoseconds. The longest duration
  // Normalize accepts, 2160 hours, is about 7.8e15 and fits 64 bits easily.
  double hours = TTLHours > 0 ? TTLHours : 24;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(hours * 3600e9)));
}

bool AutoBlockConfig::IsExempt(std::string_view ip) const {
  auto addr = ParseIP(strings::Trim(ip));
  if (!addr) return false;
  return std::ranges::any_of(Exempt, [&](const AutoBlockExempt& e) {
    // An entry whose range does not parse exempts nothing and does not stop the search.
    auto net = ParseRange(e.CIDR);
    return net && net->Contains(*addr);
  });
}

Result<bool> AutoBlockConfig::AddExempt(std::string_view cidr, std::string_view note,
                                        std::string_view created_by, TimePoint at) {
  auto norm = NormalizeExemptCIDR(cidr);
  if (!norm) return Fail(norm.error());
  // Compares canonical forms, so it relies on the listed entries being canonical too. It comes
  // before the size check so that repeating a listed range in a full list returns false and not an
  // error. The existing entry keeps its note and author.
  if (std::ranges::any_of(Exempt, [&](const AutoBlockExempt& e) { return e.CIDR == *norm; })) {
    return false;
  }
  if (Exempt.size() >= kMaxExempt) return Failf("exemption list is full ({} entries)", kMaxExempt);
  Exempt.push_back({.CIDR = *norm,
                    .Note = std::string(strings::Trim(note)),
                    .CreatedBy = std::string(created_by),
                    .CreatedAt = at});
  return true;
}

Status AutoBlockConfig::Normalize(TimePoint now) {
  // Zero must pass, since EffectiveThreshold reads it as 70. Otherwise 40 to 100 are accepted,
  // both ends included.
  if (Threshold != 0 && (Threshold < kMinThreshold || Threshold > 100)) {
    return Failf("threshold must be between {} and 100", kMinThreshold);
  }
  if (TTLHours < 0 || TTLHours > kMaxTTLHours) {
    return Failf("auto-block duration must be up to {} hours", static_cast<int>(kMaxTTLHours));
  }
  // Counted before repeats are merged, so 513 entries are refused even if two of them are the same
  // range.
  if (Exempt.size() > kMaxExempt) {
    return Failf("exemption list is limited to {} entries", kMaxExempt);
  }
  // The new list is built aside and moved in only after the last entry has passed, so a bad range
  // halfway leaves Exempt as it was.
  std::vector<AutoBlockExempt> out;
  for (const AutoBlockExempt& e : Exempt) {
    auto norm = NormalizeExemptCIDR(e.CIDR);
    if (!norm) return Fail(norm.error());
    // The first of several equal ranges wins, with its note, author and time.
    if (std::ranges::any_of(out, [&](const AutoBlockExempt& o) { return o.CIDR == *norm; })) {
      continue;
    }
    // Entries that already carry a time keep it, so normalising a policy again does not restamp
    // them.
    out.push_back({.CIDR = *norm,
                   .Note = std::string(strings::Trim(e.Note)),
                   .CreatedBy = e.CreatedBy,
                   .CreatedAt = e.CreatedAt == TimePoint{} ? now : e.CreatedAt});
  }
  Exempt = std::move(out);
  return Ok();
}

// ---- lists --------------------------------------------------------------------------------

std::vector<StreamPort> StreamPorts(const std::vector<Route>& routes) {
  std::vector<StreamPort> out;
  for (const Route& r : routes) {
    if (!r.Enabled || !r.IsStream() || r.ListenPort <= 0) continue;
    // Filling in tcp before the search lets a route without a protocol and one with "tcp" on the
    // same port merge into one entry.
    StreamPort p{.Protocol = r.Protocol.empty() ? std::string("tcp") : r.Protocol,
                 .Port = r.ListenPort};
    if (std::ranges::find(out, p) == out.end()) out.push_back(std::move(p));
  }
  // Sorting makes the result independent of the order of the routes: udp 53, tcp 5432 and tcp 53
  // come out as tcp 53, udp 53, tcp 5432.
  std::ranges::sort(out, [](const StreamPort& a, const StreamPort& b) {
    return a.Port != b.Port ? a.Port < b.Port : a.Protocol < b.Protocol;
  });
  return out;
}

bool Same(const std::optional<NetBirdState>& a, const std::optional<NetBirdState>& b) {
  // Two absent states agree, and an absent one never equals a present one. Past this line both can
  // be dereferenced.
  if (!a || !b) return !a && !b;
  // The leading flag keeps an absent target distinct from a present one whose texts are all empty.
  auto target = [](const std::optional<NetBirdTarget>& t) {
    return t ? std::tuple(true, t->Type, t->ID, t->Label)
             : std::tuple(false, std::string(), std::string(), std::string());
  };
  // The members are listed by hand, so one added to the state goes unnoticed here until it is
  // added to this comparison.
  return a->ServiceID == b->ServiceID && a->Name == b->Name &&
         target(a->Target) == target(b->Target) && a->ListenPort == b->ListenPort &&
         a->Status == b->Status && a->Error == b->Error && a->NamedAt == b->NamedAt &&
         a->DesiredRev == b->DesiredRev && a->ServiceRev == b->ServiceRev &&
         a->Creating == b->Creating && a->AdoptGroup == b->AdoptGroup &&
         a->HasPassword == b->HasPassword && a->HasPin == b->HasPin;
}

// ---- storage and JSON ---------------------------------------------------------------------

namespace detail {

std::optional<nlohmann::ordered_json> ParseStoredJson(const std::optional<std::string>& text) {
  if (!text || strings::Trim(*text).empty()) return std::nullopt;
  // The last argument turns exceptions off: bad text comes back as a discarded value, which the
  // next line maps to nothing. Valid JSON of any kind passes, even a bare null, so the caller must
  // check that it has an object.
  auto j = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace detail

// Columns and primary key come from the route's field table, so a member added there changes this
// schema as well. Only the route_id index is unique; domain cannot be, because routes may share a
// host under different path prefixes.
db::Table RoutesTable() {
  return {
      .name = std::string(Route::TableName()),
      .columns = record::Columns<Route>(),
      .primary_key = record::PrimaryKey<Route>(),
      .indexes =
          {
              {.name = "idx_gateway_routes_route_id", .columns = {"route_id"}, .unique = true},
              {.name = "idx_gateway_routes_domain", .columns = {"domain"}},
              {.name = "idx_gateway_routes_target_host_mac", .columns = {"target_host_mac"}},
              // The materializer asks for the table's change mark (count, highest id, times of
              // change) every few seconds; this index holds all of it, so the question reads a
              // few pages instead of every route's row.
              {.name = "idx_gateway_routes_updated_at", .columns = {"updated_at"}},
          },
  };
}

// Uniqueness rests on block_id, not on the range, so the same range may be stored under several
// block ids.
db::Table BlocksTable() {
  return {
      .name = std::string(Block::TableName()),
      .columns = record::Columns<Block>(),
      .primary_key = record::PrimaryKey<Block>(),
      .indexes = {{.name = "idx_gateway_blocks_block_id", .columns = {"block_id"}, .unique = true}},
  };
}

// These follow the field tables, so a member declared as ColumnOnly there, such as
// basic_auth_users, is stored but does not appear here.
nlohmann::ordered_json ToJson(const Route& r) { return record::ToJson(r); }
nlohmann::ordered_json ToJson(const Block& b) { return record::ToJson(b); }
nlohmann::ordered_json ToJson(const Config& c) { return record::ToJson(c); }

}  // namespace keldra::gateway
