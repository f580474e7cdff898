// Automatic blocking: the policy's storage and changes, and the gateway node's pass that blocks
// the clients the connection tracker finds suspicious.
#include "gateway/engine/autoblock.h"

#include <cmath>

#include "gateway/engine/errors.h"
#include "gateway/engine/service.h"
#include "gateway/model/cidr.h"
#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "lib/record/json.h"

namespace keldra::gateway::engine {

namespace {

// Measured against the whole list, manual and expired blocks included: with 950 stored a pass can
// add 10, with 960 none.
constexpr std::size_t kAutoBlockRoom = 960;
constexpr int kMaxPerPass = 20;
// In seconds, to match the result of Seconds from which it is subtracted.
constexpr std::int64_t kSeenWithin = 600;
constexpr std::chrono::seconds kAutoBlockPeriod{10};

std::int64_t Seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Whether two ranges share any address: the wider one holds the other's network address.
bool Overlap(const Network& a, const Network& b) {
  // Puts IPv4 prefixes on the 128-bit scale so both families compare: a v4 /8 becomes 104 and a v4
  // /24 becomes 120, and the smaller number is the wider range. Prefix ranges either nest or lie
  // apart, so asking the wider one about a single address settles it.
  auto width = [](const Network& n) { return n.v4 ? n.bits + 96 : n.bits; };
  return width(a) <= width(b) ? a.Contains(b.addr) : b.Contains(a.addr);
}

// Unlike Overlap this has a direction: a v4 /24 covers a /32 inside it, but the /32 does not cover
// the /24.
bool Covers(const Network& outer, const Network& inner) {
  auto width = [](const Network& n) { return n.v4 ? n.bits + 96 : n.bits; };
  return width(outer) <= width(inner) && outer.Contains(inner.addr);
}

// Makes one JSON object of two stored texts by putting the exempt member in on reading and taking
// it out on writing. It holds references, so both stores must outlive it.
class SplitStore final : public ConfigStore {
 public:
  SplitStore(const ConfigStore& policy, const ConfigStore& exempt)
      : policy_(policy), exempt_(exempt) {}

  // A policy of {"enabled":true} with a list of [] reads as {"enabled":true,"exempt":[]}. A list
  // under its own key replaces any exempt member in the policy text. When both are blank the
  // result is empty text, which LoadAutoBlockConfig takes as the zero policy.
  Result<std::string> Get(const Context& ctx) const override {
    auto policy = policy_.Get(ctx);
    if (!policy) return Fail(policy.error());
    nlohmann::json obj = nlohmann::json::object();
    if (!strings::Trim(*policy).empty()) {
      obj = nlohmann::json::parse(*policy, nullptr, false);
      // Bad text is passed on unchanged so that the loader reports it; treating it as empty would
      // silently switch blocking off.
      if (obj.is_discarded() || !obj.is_object()) return *policy;
    }
    auto exempt = exempt_.Get(ctx);
    if (!exempt) return Fail(exempt.error());
    if (!strings::Trim(*exempt).empty()) {
      auto list = nlohmann::json::parse(*exempt, nullptr, false);
      // Handed on as it is, so that the loader reports it corrupt.
      if (list.is_discarded()) return *exempt;
      obj["exempt"] = std::move(list);
    }
    if (obj.empty()) return std::string();
    return obj.dump();
  }

  Status Set(const Context& ctx, std::string_view text) const override {
    auto obj = nlohmann::json::parse(text, nullptr, false);
    if (obj.is_discarded() || !obj.is_object()) return Failf("auto-block policy is not an object");
    // A missing, null or empty list is stored as [], so clearing the exemptions overwrites the old
    // ones.
    std::string exempt = "[]";
    if (auto it = obj.find("exempt"); it != obj.end()) {
      if (!it->is_null() && !it->empty()) exempt = it->dump();
      obj.erase(it);
    }
    auto current = exempt_.Get(ctx);
    // A failed read counts as a change and leads to a write. The list goes before the policy, so
    // if it cannot be stored, a policy that switches blocking on is not stored without its
    // exemptions.
    if (!current || strings::Trim(*current) != exempt) {
      if (auto st = exempt_.Set(ctx, exempt); !st) return st;
    }
    std::string policy = obj.dump();
    auto stored = policy_.Get(ctx);
    // Comparing text works because dump writes members in sorted order, so equal policies give
    // equal text.
    if (stored && strings::Trim(*stored) == policy) return Ok();
    return policy_.Set(ctx, policy);
  }

 private:
  const ConfigStore& policy_;
  const ConfigStore& exempt_;
};

// The stored document: members in alphabetical order, a whole lifetime written as an integer.
std::string PolicyText(const AutoBlockConfig& p) {
  nlohmann::json j;
  j["enabled"] = p.Enabled;
  j["threshold"] = p.Threshold;
  // 24.0 is written as 24 and 1.5 stays 1.5. The bound keeps the cast within 64 bits and also
  // turns infinity away, which equals its own floor.
  if (std::floor(p.TTLHours) == p.TTLHours && std::fabs(p.TTLHours) < 1e15) {
    j["ttl_hours"] = static_cast<std::int64_t>(p.TTLHours);
  } else {
    j["ttl_hours"] = p.TTLHours;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const AutoBlockExempt& e : p.Exempt) {
    // The round trip through text yields the sorted JSON type whatever order ToJson used, which
    // keeps the stored text stable for SplitStore's comparison.
    list.push_back(nlohmann::json::parse(record::ToJson(e).dump()));
  }
  j["exempt"] = std::move(list);
  return j.dump();
}

}  // namespace

std::unique_ptr<ConfigStore> NewSplitAutoBlockStore(const ConfigStore& policy,
                                                    const ConfigStore& exempt) {
  return std::make_unique<SplitStore>(policy, exempt);
}

Result<AutoBlockConfig> LoadAutoBlockConfig(const Context& ctx, const ConfigStore* store) {
  if (store == nullptr) return AutoBlockConfig{};
  auto text = store->Get(ctx);
  if (!text) return Fail(text.error());
  if (strings::Trim(*text).empty()) return AutoBlockConfig{};
  AutoBlockConfig cfg;
  // Both the parse and the field conversion may throw; either way the exception's text ends up in
  // the returned error.
  try {
    auto j = nlohmann::json::parse(*text);
    if (!j.is_object()) return Failf("gateway: corrupt auto-block config: not an object");
    record::FromJson(j, cfg);
  } catch (const std::exception& e) {
    return Failf("gateway: corrupt auto-block config: {}", e.what());
  }
  return cfg;
}

Result<AutoBlockConfig> Service::GetAutoBlock(const Context& ctx) {
  return LoadAutoBlockConfig(ctx, deps_.Auto);
}

Status Service::SaveAutoBlock(const Context& ctx, const AutoBlockConfig& policy) {
  if (deps_.Auto == nullptr) return Fail(Invalid("auto-block storage unavailable"));
  return deps_.Auto->Set(ctx, PolicyText(policy));
}

Result<AutoBlockConfig> Service::SetAutoBlock(const Context& ctx, AutoBlockRequest req) {
  const TimePoint now = std::chrono::system_clock::now();
  AutoBlockConfig policy = std::move(req.Policy);
  // Runs first, so the exemption check and the save below work on the normalized policy.
  if (auto st = policy.Normalize(now); !st) return Fail(Invalid(st.error().Message()));
  if (policy.Enabled) {
    auto stored = LoadAutoBlockConfig(ctx, deps_.Auto);
    std::string_view ip = strings::Trim(req.AdminIP);
    // Switching on never locks out the administrator who did it.
    if ((!stored || !stored->Enabled) && AutoBlockEligible(ip) && !policy.IsExempt(ip)) {
      auto added = policy.AddExempt(HostCIDR(ip), "your address when auto-block was switched on",
                                    req.AdminEmail, now);
      if (!added) return Fail(Invalid(added.error().Message()));
    }
  }
  if (auto st = SaveAutoBlock(ctx, policy); !st) return Fail(st.error());
  return policy;
}

Status Service::ExemptCIDR(const Context& ctx, std::string_view cidr, std::string_view note,
                           std::string_view created_by) {
  // Spans the read, the addition and the save. Without it, two calls at once could start from the
  // same list and the later save would drop the other's exemption.
  std::lock_guard lock(exempt_mu_);
  auto policy = LoadAutoBlockConfig(ctx, deps_.Auto);
  if (!policy) return Fail(policy.error());
  auto added =
      policy->AddExempt(cidr, note, std::string(created_by), std::chrono::system_clock::now());
  if (!added) return Fail(Invalid(added.error().Message()));
  // False means the list was left as it was, so there is nothing to write.
  if (!*added) return Ok();
  return SaveAutoBlock(ctx, *policy);
}

// Leaves early on a node that is not the gateway. The policy is read anew on each pass, so a
// change takes effect without a restart, and a failed read counts as switched off.
int Service::AutoBlockPass(const Context& ctx, TimePoint now) {
  if (deps_.Blocks == nullptr || deps_.Tracker == nullptr) return 0;
  if ((deps_.Mat == nullptr && !deps_.NodeStatus) || !NodeStatus().IsGatewayNode) return 0;
  auto policy = LoadAutoBlockConfig(ctx, deps_.Auto);
  if (!policy || !policy->Enabled) return 0;
  auto candidates = deps_.Tracker->Candidates(static_cast<int>(policy->EffectiveThreshold()),
                                              Seconds(now) - kSeenWithin);
  if (candidates.empty()) return 0;
  int n = AutoBlockApply(ctx, *policy, candidates, now);
  if (n > 0) deps_.Logger.Info("gateway: auto-blocked suspicious clients", {{"count", n}});
  return n;
}

// Takes the candidates in the order given and returns how many were blocked. Each new block joins
// the local list, so later candidates are checked against it too.
int Service::AutoBlockApply(const Context& ctx, const AutoBlockConfig& policy,
                            const std::vector<tracker::AutoBlockCandidate>& candidates,
                            TimePoint now) {
  auto listed = deps_.Blocks->ListBlocks(ctx);
  if (!listed) return 0;
  std::vector<Block> blocks = std::move(*listed);
  if (blocks.size() >= kAutoBlockRoom) return 0;
  // The return above keeps this unsigned subtraction from wrapping.
  const std::size_t room = kAutoBlockRoom - blocks.size();
  // The machines of the cluster and the addresses administrators work from.
  std::vector<Network> spared;
  for (const std::string& ip : ClusterIPs(ctx)) {
    if (auto n = ParseRange(ip)) spared.push_back(*n);
  }
  for (const std::string& ip : AdminAddresses(now)) {
    if (auto n = ParseRange(ip)) spared.push_back(*n);
  }
  std::vector<Network> exempt;
  for (const AutoBlockExempt& e : policy.Exempt) {
    if (auto n = ParseRange(e.CIDR)) exempt.push_back(*n);
  }
  const auto ttl =
      std::chrono::duration_cast<std::chrono::system_clock::duration>(policy.EffectiveTTL());

  int blocked = 0;
  for (const auto& c : candidates) {
    // Both limits count blocks written, so skipped candidates do not use them up.
    if (blocked >= kMaxPerPass || static_cast<std::size_t>(blocked) >= room) break;
    // An IPv6 client is counted by its /64 and blocked as one.
    const bool is_range = c.IP.find('/') != std::string::npos;
    // Without a slash, find gives npos and substr keeps the whole text.
    std::string_view addr = std::string_view(c.IP).substr(0, c.IP.find('/'));
    if (!AutoBlockEligible(addr)) continue;
    auto cidr = is_range ? NormalizeBlockCIDR(c.IP) : Result<std::string>(HostCIDR(addr));
    if (!cidr || cidr->empty()) continue;
    auto net = ParseRange(*cidr);
    if (!net) continue;
    // Overlap is tested both ways round: a /64 is spared if it holds a single exempt address, and
    // a single address if it lies in an exempt range.
    auto overlaps = [&](const Network& n) { return Overlap(n, *net); };
    if (std::ranges::any_of(exempt, overlaps) || std::ranges::any_of(spared, overlaps)) continue;
    // An expired block may still be listed, but it covers nothing, so its client can be blocked
    // again.
    bool covered = std::ranges::any_of(blocks, [&](const Block& b) {
      auto range = ParseRange(b.CIDR);
      return !b.Expired(now) && range && Covers(*range, *net);
    });
    if (covered) continue;

    auto id = NewRouteID();
    if (!id) {
      deps_.Logger.Warn("gateway: auto-block failed", {{"ip", c.IP}, {"error", id.error()}});
      break;
    }
    std::string reason = fmt::format("score {}: {}", c.Score, strings::Join(c.Reasons, "; "));
    if (reason.size() > 250) reason = reason.substr(0, 250) + "…";
    Block b{.BlockID = *id,
            .CIDR = *cidr,
            .Reason = std::move(reason),
            .Source = "auto",
            .CreatedBy = "auto-block",
            .ExpiresAt = now + ttl,
            .CreatedAt = now};
    // A block with the same range can only be an expired one here, since a live one would have
    // covered the candidate. Its id and creation time are taken over, so the write renews that
    // block instead of adding a second.
    for (const Block& old : blocks) {
      if (old.CIDR == b.CIDR) {
        b.BlockID = old.BlockID;
        b.CreatedAt = old.CreatedAt;
      }
    }
    // A failed write ends the pass, but the blocks already written stay and are counted.
    if (auto st = PersistBlock(ctx, b); !st) {
      deps_.Logger.Warn("gateway: auto-block failed", {{"ip", c.IP}, {"error", st.error()}});
      break;
    }
    deps_.Logger.Info("gateway: auto-blocked client", {{"ip", c.IP},
                                                       {"score", c.Score},
                                                       {"reason", b.Reason},
                                                       {"until", FormatRFC3339(*b.ExpiresAt)}});
    blocks.push_back(std::move(b));
    ++blocked;
  }
  return blocked;
}

// The wait comes before the pass, so the first one runs ten seconds after the start.
void Service::RunAutoBlock(const Context& ctx) {
  while (!ctx.WaitFor(kAutoBlockPeriod)) AutoBlockPass(ctx, std::chrono::system_clock::now());
}

}  // namespace keldra::gateway::engine
