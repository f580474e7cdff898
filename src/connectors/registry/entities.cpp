#include "connectors/registry/entities.h"

#include <algorithm>

#include "lib/crypto/base64.h"
#include "lib/db/row.h"
#include "lib/record/json.h"
#include "lib/record/row.h"

namespace keldra::connectors::registry {

std::string SealedColumn::Store(const std::string& v) { return crypto::Base64Encode(v); }

void SealedColumn::Load(const soci::row& r, std::size_t i, std::string_view column,
                        std::string& out) {
  out.clear();
  auto text = db::OptText(r, i, column);
  if (!text || text->empty()) return;
  // A value that does not decode reads as empty, which the cipher refuses as too short: the row
  // still lists, and its poller reports the secret as unreadable.
  if (auto raw = crypto::Base64Decode(*text)) out = std::move(*raw);
}

db::Table ConnectorsTable() {
  return {
      .name = std::string(Connector::TableName()),
      .columns = record::Columns<Connector>(),
      .primary_key = record::PrimaryKey<Connector>(),
      .indexes =
          {
              {.name = "idx_connectors_type", .columns = {"type"}},
              {.name = "idx_connectors_fingerprint", .columns = {"fingerprint"}, .unique = true},
          },
  };
}

nlohmann::ordered_json ToJson(const Connector& c) { return record::ToJson(c); }
nlohmann::ordered_json ToJson(const StatusReport& r) { return record::ToJson(r); }
nlohmann::ordered_json ToJson(const DiscoveredHint& h) { return record::ToJson(h); }

nlohmann::ordered_json ToJson(const Preview& p) {
  nlohmann::ordered_json j = record::ToJson(p.Probe);
  j["matched_hosts"] = p.MatchedHosts;
  return j;
}

std::string PollerOf(const PollerView& view, const Connector& c) {
  if (view.Standalone) return view.Self;
  auto alive = [&](std::string_view id) { return view.Alive && view.Alive(id); };
  if (!c.PollerNode.empty() && (c.PollerNode == view.Self || alive(c.PollerNode))) {
    return c.PollerNode;
  }
  if (!view.Leader.empty()) return view.Leader;
  const std::string* best = nullptr;
  for (const auto& m : view.Members) {
    if (m != view.Self && !alive(m)) continue;
    if (best == nullptr || m < *best) best = &m;
  }
  return best != nullptr ? *best : view.Self;
}

std::string ShownStatus(const PollerView& view, const Connector& c) {
  if (view.Standalone || !c.Enabled || c.Status != kStatusOK || c.PollerNode.empty() ||
      c.PollerNode == view.Self || !view.Alive || view.Alive(c.PollerNode) || !view.SeenAt) {
    return c.Status;
  }
  auto seen = view.SeenAt(c.PollerNode);
  if (!seen) return c.Status;
  // The pinned node's last sync came at most one batch and one last-seen refresh after its last
  // sighting here; the node polling in its place syncs no earlier than a whole window after it.
  // Half the window between the two tells the reports apart whatever the clocks' small skew.
  return c.LastSyncAt < *seen + view.AliveWindow / 2 ? std::string(kStatusStale) : c.Status;
}

std::vector<StatusReport> StatusGate::Next(const std::vector<StatusReport>& reports,
                                           TimePoint now) {
  if (reports.empty()) return {};
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& r : reports) arr.push_back(ToJson(r));
  std::string text = arr.dump();
  std::lock_guard lock(mu_);
  if (text == last_ && now - at_ < std::chrono::seconds(60)) return {};
  last_ = std::move(text);
  at_ = now;
  return reports;
}

}  // namespace keldra::connectors::registry
