// Client blocks: the administrator's creates and deletes, the one write path that automatic
// blocking shares, the expiry sweep of the gateway node, and the addresses administrators work
// from, which no block may take from them.
#include <algorithm>
#include <utility>

#include "cluster/raft/service.h"
#include "gateway/engine/errors.h"
#include "gateway/engine/service.h"
#include "gateway/model/cidr.h"
#include "gateway/model/validate.h"
#include "lib/base/strings.h"
#include "lib/base/timefmt.h"

namespace keldra::gateway::engine {

namespace {

constexpr std::size_t kMaxAdminAddresses = 256;
constexpr std::chrono::seconds kExpiryPeriod{60};

// The addresses a block must never cover: without them an administrator on a node, or the
// nodes talking to each other, could be shut out with no way to undo it.
constexpr std::string_view kLoopback[] = {"127.0.0.1", "::1"};

std::string CutWithEllipsis(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "…";
}

// Reads one optional member of the expected JSON type; a member of another type refuses the
// whole body.
template <typename T>
bool Member(const nlohmann::json& j, std::string_view key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!it->is_number()) return false;
  } else {
    if (!it->is_number_integer()) return false;
  }
  out = it->get<T>();
  return true;
}

}  // namespace

Result<BlockRequest> BlockRequestFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Failf("request body is not a JSON object");
  BlockRequest r;
  if (!Member(j, "cidr", r.CIDR) || !Member(j, "reason", r.Reason) ||
      !Member(j, "ttl_hours", r.TTLHours) || !Member(j, "force", r.Force)) {
    return Failf("a member has the wrong type");
  }
  return r;
}

Result<AutoBlockConfig> AutoBlockConfigFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Failf("request body is not a JSON object");
  AutoBlockConfig c;
  if (!Member(j, "enabled", c.Enabled) || !Member(j, "threshold", c.Threshold) ||
      !Member(j, "ttl_hours", c.TTLHours)) {
    return Failf("a member has the wrong type");
  }
  auto ex = j.find("exempt");
  if (ex == j.end() || ex->is_null()) return c;
  if (!ex->is_array()) return Failf("exempt is not a list");
  for (const auto& e : *ex) {
    if (!e.is_object()) return Failf("an exemption is not an object");
    AutoBlockExempt x;
    std::string created_at;
    if (!Member(e, "cidr", x.CIDR) || !Member(e, "note", x.Note) ||
        !Member(e, "created_by", x.CreatedBy) || !Member(e, "created_at", created_at)) {
      return Failf("an exemption member has the wrong type");
    }
    if (!created_at.empty()) {
      auto t = ParseRFC3339(created_at);
      if (!t) return Failf("an exemption's created_at is not a time");
      x.CreatedAt = *t;
    }
    c.Exempt.push_back(std::move(x));
  }
  return c;
}

MaterializerStatus Service::NodeStatus() const {
  if (deps_.NodeStatus) return deps_.NodeStatus();
  return deps_.Mat != nullptr ? deps_.Mat->Status() : MaterializerStatus{};
}

std::vector<std::string> Service::ClusterIPs(const Context& ctx) const {
  std::vector<std::string> out;
  if (deps_.Hosts == nullptr) return out;
  auto hosts = deps_.Hosts->List(ctx);
  if (!hosts) return out;
  for (const auto& h : *hosts) {
    std::string cidr = HostCIDR(h.IPv4);
    if (cidr.empty()) continue;
    out.push_back(cidr.substr(0, cidr.find('/')));
  }
  return out;
}

void Service::NoteAdminAddress(std::string_view ip, TimePoint now) {
  std::string cidr = HostCIDR(ip);
  if (cidr.empty()) return;
  std::lock_guard lock(admins_mu_);
  admins_.insert_or_assign(cidr.substr(0, cidr.find('/')), now);
  if (admins_.size() <= kMaxAdminAddresses) return;
  // The one seen longest ago makes room.
  auto oldest = std::ranges::min_element(admins_, {}, [](const auto& kv) { return kv.second; });
  admins_.erase(oldest);
}

std::vector<std::string> Service::AdminAddresses(TimePoint now) {
  std::vector<std::string> out;
  std::lock_guard lock(admins_mu_);
  std::erase_if(admins_, [&](const auto& kv) { return now - kv.second > deps_.AdminPresence; });
  for (const auto& [ip, _] : admins_) out.push_back(ip);
  return out;
}

Result<Block> Service::CreateBlock(const Context& ctx, const BlockRequest& req) {
  if (deps_.Blocks == nullptr) return Fail(Invalid("block storage unavailable"));
  auto cidr = NormalizeBlockCIDR(strings::Trim(req.CIDR));
  if (!cidr) return Fail(Invalid(cidr.error().Message()));
  // The reason is written into the blocks file's index.
  if (std::string why = UnwritableText(req.Reason); !why.empty()) return Invalidf("reason {}", why);
  auto id = NewRouteID();
  if (!id) return Fail(id.error());
  const TimePoint now = std::chrono::system_clock::now();
  Block b{.BlockID = *id,
          .CIDR = *cidr,
          .Reason = std::string(strings::Trim(req.Reason)),
          .Source = "manual",
          .CreatedBy = std::string(strings::Trim(req.AdminEmail)),
          .CreatedAt = now};
  if (req.TTLHours > 0) {
    b.ExpiresAt = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::duration<double, std::ratio<3600>>(req.TTLHours));
  }
  // Not even with force: these keep the cluster and its administrators able to undo a block.
  for (std::string_view ip : kLoopback) {
    if (b.Contains(ip)) return Invalidf("{} covers the loopback address {}", b.CIDR, ip);
  }
  for (const std::string& ip : ClusterIPs(ctx)) {
    if (b.Contains(ip)) {
      return Invalidf("{} covers {}, an address of this cluster's own machines", b.CIDR, ip);
    }
  }
  if (!req.Force) {
    std::string_view caller = strings::Trim(req.AdminIP);
    if (ParseIP(caller) && b.Contains(caller)) {
      return Invalidf(
          "{} covers your own IP ({}) — you would lose access to every routed service; set force "
          "to do it anyway",
          b.CIDR, req.AdminIP);
    }
  }
  auto stored = deps_.Blocks->ListBlocks(ctx);
  if (!stored) return Fail(stored.error());
  for (const Block& old : *stored) {
    if (old.CIDR == b.CIDR) {
      b.BlockID = old.BlockID;
      b.CreatedAt = old.CreatedAt;
    }
  }
  if (b.BlockID.empty()) return Fail(Invalid("bad block id"));
  if (std::cmp_greater_equal(stored->size(), kBlockListCap)) {
    return Fail(Invalid(BlockListFullReason()));
  }
  if (auto st = PersistBlock(ctx, b); !st) return Fail(st.error());
  // The row's id and update time are the store's (every node stamps the same ones from the
  // command), so the answer is the row as stored, not the block as built here. The write has
  // succeeded by now: a read that cannot find it does not turn that into a failure.
  if (auto rows = deps_.Blocks->ListBlocks(ctx); rows) {
    for (Block& row : *rows) {
      if (row.BlockID == b.BlockID) return std::move(row);
    }
  }
  return b;
}

Status Service::PersistBlock(const Context& ctx, const Block& block) {
  Status st = Ok();
  if (deps_.Raft != nullptr && deps_.Raft->Enabled()) {
    // The log's applier refuses a block past the cap: the administrator's input is refused.
    st = deps_.Raft->SubmitGatewayBlockUpsert(ctx, block);
    if (auto reason = !st ? cluster::raft::RefusalOf(st.error()) : std::nullopt) {
      return Fail(Invalid(*reason));
    }
  } else {
    std::lock_guard one_at_a_time(blocks_mu_);
    auto room = deps_.Blocks->RoomFor(ctx, block.BlockID, kBlockListCap);
    if (!room) return Fail(room.error());
    if (!*room) return Fail(Invalid(BlockListFullReason()));
    st = deps_.Blocks->UpsertBlock(ctx, block);
  }
  if (!st) return st;
  Wake();
  return Ok();
}

Status Service::DeleteBlock(const Context& ctx, std::string_view block_id,
                            const UnblockOptions& opts) {
  if (deps_.Blocks == nullptr) return Ok();
  if (opts.Exempt) {
    auto blocks = deps_.Blocks->ListBlocks(ctx);
    if (!blocks) return Fail(blocks.error());
    for (const Block& b : *blocks) {
      if (b.BlockID != block_id) continue;
      std::string note = "unblocked by an admin";
      if (!b.Reason.empty()) note += " (was: " + CutWithEllipsis(b.Reason, 120) + ")";
      if (auto st = ExemptCIDR(ctx, b.CIDR, note, opts.AdminEmail); !st) return st;
      break;
    }
  }
  Status st = (deps_.Raft != nullptr && deps_.Raft->Enabled())
                  ? deps_.Raft->SubmitGatewayBlockDelete(ctx, block_id)
                  : deps_.Blocks->DeleteBlockByBlockID(ctx, block_id);
  if (!st) return st;
  Wake();
  return Ok();
}

int Service::ExpireBlocks(const Context& ctx, TimePoint now) {
  if (deps_.Blocks == nullptr || (deps_.Mat == nullptr && !deps_.NodeStatus)) return 0;
  if (!NodeStatus().IsGatewayNode) return 0;
  auto blocks = deps_.Blocks->ListBlocks(ctx);
  if (!blocks) return 0;
  int removed = 0;
  for (const Block& b : *blocks) {
    if (!b.Expired(now)) continue;
    if (auto st = DeleteBlock(ctx, b.BlockID, {}); !st) {
      deps_.Logger.Warn("gateway: expired block sweep",
                        {{"block_id", b.BlockID}, {"error", st.error()}});
      continue;
    }
    ++removed;
  }
  return removed;
}

void Service::RunBlockExpiry(const Context& ctx) {
  while (!ctx.WaitFor(kExpiryPeriod)) ExpireBlocks(ctx, std::chrono::system_clock::now());
}

}  // namespace keldra::gateway::engine
