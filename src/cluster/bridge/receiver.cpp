/*
 * Serves the hub's end of the bridge: Handle takes in batches that sites send, and HandleSync
 * answers their pulls. Both verify the signature before they parse the body and take the signed
 * cluster id header as the sender's identity. Handle filters the entries, drops those already
 * recorded for their origin, submits the rest as one raft command and then records them, which is
 * what later deliveries are checked against. HandleSync submits nothing: it returns the full state
 * or a page of the global log, with the cursor to use next.
 */
#include "cluster/bridge/receiver.h"

#include <charconv>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "api/httputil/respond.h"
#include "cluster/bridge/applied_log.h"
#include "cluster/bridge/codec.h"
#include "cluster/bridge/signing.h"
#include "cluster/bridge/state.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/federation.h"
#include "cluster/raft/payloads.h"
#include "lib/base/strings.h"
#include "lib/record/json.h"
#include "lib/record/lenient.h"
#include "platform/envvars/names.h"

namespace keldra::cluster::bridge {

using namespace std::chrono_literals;
using api::httputil::WriteError;
using api::httputil::WriteJSON;

namespace {

// Limit for one raft submit; kWorkBudget spans the duplicate check, the batch submit and the
// marking together.
constexpr auto kSubmitWait = 5s;
constexpr auto kWorkBudget = 90s;
constexpr std::int64_t kPruneEverySeconds = 300;
// A resent entry is recognised as a duplicate while its record is kept, so this has to exceed the
// time over which sites retry.
constexpr auto kRememberApplied = 15min;
// A site 1,200 log rows behind catches up in three pulls of 500, 500 and 200.
constexpr int kSyncPage = 500;

// An empty, overflowing or partly numeric text such as "12x" gives nullopt, which keeps a
// malformed header apart from a real 0.
std::optional<std::int64_t> ParseTimestamp(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The signature check shared by both endpoints; answers the request itself on failure.
bool Verified(http::Request& req, http::Response& res, const std::string& secret,
              const Clock& clock) {
  auto ts = ParseTimestamp(req.headers.Get(kTimestampHeader));
  if (!ts) {
    WriteError(res, 400, "invalid timestamp header");
    return false;
  }
  // The signature is checked over the body as received, so callers decompress or parse only
  // afterwards.
  auto st = Verify(secret, req.headers.Get(kSignatureHeader), *ts,
                   req.headers.Get(kClusterIDHeader), req.body, clock);
  if (!st) {
    WriteError(res, 401, st.error().Message());
    return false;
  }
  return true;
}

}  // namespace

nlohmann::ordered_json ToJson(const HubInfo& h) { return record::ToJson(h); }

// A hub's answer is read as far as it can be: members of another type are left out.
HubInfo HubInfoFromJson(const nlohmann::json& j) { return record::FromLenient<HubInfo>(j); }

Receiver::Receiver(log::Logger logger, raft::Service* svc, db::Database* db, std::string secret,
                   std::string cluster_id, const Clock& clock)
    : logger_(std::move(logger)),
      svc_(svc),
      db_(db),
      secret_(std::move(secret)),
      cluster_id_(std::move(cluster_id)),
      clock_(clock) {}

// With no gate set, site-class entries pass without this check.
Receiver& Receiver::WithMirrorGate(GateFunc gate) {
  mirror_ready_ = std::move(gate);
  return *this;
}

// The codec serves both directions: inbound entries in Handle, outbound ones in HandleSync.
// Without hub_info a sync reply describes an empty hub.
Receiver& Receiver::WithFederation(SecretCodec codec, HubInfoFunc hub_info) {
  codec_ = std::move(codec);
  hub_info_ = std::move(hub_info);
  return *this;
}

void Receiver::Handle(http::Request& req, http::Response& res) {
  if (svc_ == nullptr || !svc_->Enabled()) return WriteError(res, 503, "raft disabled");
  // Conditions that may pass, such as this one, answer 503; faults in the request itself answer
  // 4xx.
  if (!svc_->IsLeader()) {
    return WriteError(res, 503, "not the leader; retry on the cluster leader");
  }
  // Checked before the signature, so an oversized body is never hashed.
  if (req.body.size() > kMaxReplicateBody) return WriteError(res, 413, "request body too large");
  if (!Verified(req, res, secret_, clock_)) return;
  std::string site(strings::Trim(req.headers.Get(kClusterIDHeader)));
  if (site.empty()) return WriteError(res, 400, "missing sender cluster id header");
  if (site == cluster_id_) {
    return WriteError(res, 400,
                      fmt::format("sender cluster id {} equals this receiver's own {} — every site "
                                  "needs a unique id; change it on one side (on all of that "
                                  "site's nodes) and restart",
                                  strings::Quoted(site), platform::envvars::kRaftClusterID));
  }
  auto body = Gunzip(req.headers.Get("Content-Encoding"), req.body);
  if (!body) return WriteError(res, 400, "decompress: " + body.error().Message());
  auto entries = DecodeBatch(*body);
  if (!entries) return WriteError(res, 400, "decode batch: " + entries.error().Message());

  // Based on the background context, so the work is bounded by its budget and not by the request.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kWorkBudget);
  std::vector<Envelope> candidates;
  // Empty until the first site-class entry; the gate is then asked once and its answer holds for
  // the whole request.
  std::optional<bool> mirror_ok;
  for (auto& e : *entries) {
    // Snapshots skip the duplicate check and the counts. They are submitted inside this loop, so
    // they go ahead of the batch even when they stand later in the list.
    if (e.Type == raft::command::kMirrorSnapshot) {
      ApplyMirrorSnapshot(site, e);
      continue;
    }
    if (e.OriginClusterID.empty()) e.OriginClusterID = site;
    // A site speaks for itself only: an entry naming another origin could write into that
    // cluster's mirror or log shared records under its name.
    if (e.OriginClusterID != site) continue;
    auto cls = FederationClassOf(e.Type, e.Payload);
    if (cls == raft::FederationClass::kLocal) continue;
    if (cls == raft::FederationClass::kSite && mirror_ready_) {
      if (!mirror_ok) mirror_ok = mirror_ready_(ctx);
      if (!*mirror_ok) continue;
    }
    auto [prepared, kept] = PrepareInbound(codec_, std::move(e));
    if (!kept) continue;
    candidates.push_back(std::move(prepared));
  }

  // Indexes are compared within one origin: index 7 of one site and index 7 of another are
  // different entries.
  std::map<std::string, std::vector<std::uint64_t>> by_origin;
  for (const auto& e : candidates) by_origin[e.OriginClusterID].push_back(e.OriginIndex);
  std::map<std::string, std::set<std::uint64_t>> seen;
  // Without a database nothing is looked up or recorded, so every candidate is submitted.
  if (db_ != nullptr) {
    for (const auto& [origin, indexes] : by_origin) {
      auto got = AppliedIndexSet(ctx, *db_, origin, indexes);
      if (!got) return WriteError(res, 500, "dedupe check: " + got.error().Message());
      seen[origin] = std::move(*got);
    }
  }
  int deduped = 0;
  raft::BridgeEnvelopeBatchPayload batch;
  std::vector<AppliedRemoteLog> applied;
  for (const auto& e : candidates) {
    if (seen[e.OriginClusterID].contains(e.OriginIndex)) {
      ++deduped;
      continue;
    }
    auto be = ToBridgeEnvelope(e);
    if (!be) return WriteError(res, 500, "encode batch: " + be.error().Message());
    batch.Entries.push_back(std::move(*be));
    // Grows in step with batch.Entries, so exactly the submitted entries get marked.
    applied.push_back({e.OriginClusterID, e.OriginIndex, e.OriginNodeID});
  }

  if (!batch.Entries.empty()) {
    // Does not wait: with no slot free the site is told to retry at once. The guard below gives
    // the slot back on every return path, after marking.
    if (!sem_.try_acquire()) return WriteError(res, 503, "replicate busy; retry");
    struct Release {
      std::counting_semaphore<2>& s;
      ~Release() { s.release(); }
    } release{sem_};
    raft::Command cmd{.Type = raft::command::kBridgeEnvelopeBatch,
                      .OriginClusterID = site,
                      .Timestamp = std::chrono::system_clock::now()};
    try {
      cmd.Payload = raft::EncodePayload(batch);
    } catch (const std::exception& ex) {
      return WriteError(res, 500, std::string("encode batch: ") + ex.what());
    }
    if (auto r = svc_->SubmitCommand(ctx, cmd, kSubmitWait); !r) {
      return WriteError(res, 503, "submit: " + r.error().Message());
    }
    // Marked only after the submit succeeded. The other way round, a failed submit would leave
    // entries marked, and the site's retry would be dropped as duplicates.
    if (db_ != nullptr) {
      if (auto st = MarkAppliedBatch(ctx, *db_, applied); !st) {
        logger_.Warn("bridge: MarkApplied failed", {{"error", st.error()}});
        return WriteError(res, 500, "mark applied: " + st.error().Message());
      }
    }
  }
  MaybePrune();
  // Of five candidates with two already recorded, this reports applied 3 and deduped 2.
  WriteJSON(res, 200, {{"applied", batch.Entries.size()}, {"deduped", deduped}, {"skipped", 0}});
}

// The site gets no word of a failure here: an undecodable snapshot is dropped, and a failed submit
// is only logged.
void Receiver::ApplyMirrorSnapshot(const std::string& site, const Envelope& e) {
  auto snap = raft::DecodePayload<raft::MirrorSnapshotPayload>(e.Payload);
  if (!snap) return;
  // Whatever the site wrote, the snapshot replaces the mirror of the site that signed it.
  snap->SiteID = site;
  raft::Command cmd{.Type = raft::command::kMirrorSnapshot,
                    .OriginClusterID = site,
                    .Timestamp = std::chrono::system_clock::now()};
  try {
    cmd.Payload = raft::EncodePayload(*snap);
  } catch (const std::exception&) {
    return;
  }
  if (auto r = svc_->SubmitCommand(Context::Background(), cmd, kSubmitWait); !r) {
    logger_.Warn("bridge: mirror snapshot not applied", {{"site", site}, {"error", r.error()}});
  }
}

void Receiver::MaybePrune() {
  if (db_ == nullptr) return;
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  std::int64_t last = last_prune_unix_.load();
  if (now - last < kPruneEverySeconds) return;
  // Of two requests that both read 1000 at time 1300, one swaps in 1300 and prunes; the other
  // fails the exchange and returns. The time is claimed first, so a failed prune waits for the
  // next interval.
  if (!last_prune_unix_.compare_exchange_strong(last, now)) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  if (auto st = PruneAppliedBefore(ctx, *db_, std::chrono::system_clock::now() - kRememberApplied);
      !st) {
    logger_.Warn("bridge: applied_remote_log prune failed", {{"error", st.error()}});
  }
}

void Receiver::HandleSync(http::Request& req, http::Response& res) {
  // Cutting the body changes the signed bytes, so an oversized request ends as a failed signature.
  if (req.body.size() > kMaxSyncBody) req.body.resize(kMaxSyncBody);
  if (!Verified(req, res, secret_, clock_)) return;
  std::string site(strings::Trim(req.headers.Get(kClusterIDHeader)));
  if (site.empty() || site == cluster_id_) {
    return WriteError(res, 400, "a sync must name a different site");
  }
  std::uint64_t cursor = 0;
  try {
    auto j = nlohmann::json::parse(req.body);
    if (!j.is_object()) throw std::invalid_argument("not an object");
    // A missing or null cursor stays 0 and asks for the full state; a string throws and gives 400.
    if (auto it = j.find("cursor"); it != j.end() && !it->is_null()) {
      cursor = it->get<std::uint64_t>();
    }
  } catch (const std::exception& ex) {
    return WriteError(res, 400, std::string("decode: ") + ex.what());
  }
  auto ctx = Context::Background();
  HubInfo hub;
  if (hub_info_) hub = hub_info_(ctx);
  if (db_ == nullptr) return WriteError(res, 500, "no database");

  auto page = raft::GlobalLogSince(ctx, *db_, cursor, site, kSyncPage);
  if (!page) return WriteError(res, 500, page.error().Message());
  nlohmann::ordered_json reply;
  if (cursor == 0 || page->TooOld) {
    // The head is read before the state. An entry logged in between, say 41 after head 40, may be
    // in the state and come again in the next page; read the other way round, it could be missed.
    std::uint64_t head = raft::GlobalLogHead(ctx, *db_);
    auto state = GlobalState(ctx, db_, codec_, cluster_id_, "");
    if (!state) return WriteError(res, 500, "state: " + state.error().Message());
    reply["entries"] = EnvelopeList(*state);
    // The puller ignores a next of 0, so an empty log answers 1. Otherwise the site would fetch
    // the full state on each pull and never count as ready.
    reply["next"] = head == 0 ? 1 : head;
    reply["full"] = true;
  } else {
    std::vector<Envelope> out;
    for (const auto& row : page->Entries) {
      // OriginIndex carries the row's position in this hub's log, not its index at the origin.
      auto [e, kept] = PrepareOutbound(codec_, Envelope{.OriginIndex = row.Seq,
                                                        .OriginClusterID = row.OriginClusterID,
                                                        .OriginNodeID = row.OriginNodeID,
                                                        .Timestamp = row.Timestamp,
                                                        .Type = row.Type,
                                                        .Payload = row.Payload});
      if (kept) out.push_back(std::move(e));
    }
    reply["entries"] = EnvelopeList(out);
    // Covers the whole page, including rows PrepareOutbound dropped, so the site does not ask for
    // those again.
    reply["next"] = page->Next;
    reply["full"] = false;
  }
  reply["hub"] = ToJson(hub);
  WriteJSON(res, 200, reply);
}

}  // namespace keldra::cluster::bridge
