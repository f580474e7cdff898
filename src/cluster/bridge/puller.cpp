/*
 * Turns one signed POST to the hub into one replicated command on this site. Run decides when to
 * pull and PullOnce does the round trip. The cursor and the id of the hub last published to are
 * written through raft to the cluster config, not held in memory, so the next leader goes on from
 * them. The order inside a pull matters: the hub is vetted, then the batch is submitted, then the
 * cursor moves, so a failure on the way makes the next pull ask for the same range. The mutex
 * guards the status fields alone.
 */
#include "cluster/bridge/puller.h"

#include <charconv>

#include "cluster/bridge/codec.h"
#include "cluster/bridge/signing.h"
#include "cluster/bridge/state.h"
#include "cluster/raft/command.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/config_store.h"
#include "cluster/raft/federation.h"
#include "cluster/raft/payloads.h"
#include "lib/base/strings.h"
#include "lib/record/json.h"

namespace keldra::cluster::bridge {

using namespace std::chrono_literals;

namespace {

// A missing or unreadable value counts as 0, which makes the hub answer with its full state.
constexpr std::string_view kCursorKey = "bridge_global_cursor";
// Holds the cluster id of the hub last published to, not a flag, so a change of hub triggers a new
// publication.
constexpr std::string_view kPushedKey = "bridge_globals_pushed";
constexpr auto kRequestTimeout = 30s;
constexpr std::size_t kMaxReply = 64u << 20;
constexpr std::size_t kErrorTextLimit = 512;

// A hub node that knows the sync route and turns the pull away (it receives nothing) says why in
// its answer; a node of a release without the route answers only that the endpoint is unknown.
bool NamesItsRefusal(std::string_view body) {
  // With exceptions off, a body that is not JSON parses to a discarded value, for which
  // is_object() is false.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("error") || !j["error"].is_string()) return false;
  const std::string why = j["error"].get<std::string>();
  return !why.empty() && why != "API endpoint not found";
}

// The whole trimmed text must be a number: "42" gives 42, while "", "42x", "-1" and an overflowing
// value give 0.
std::uint64_t ParseCursor(std::string_view text) {
  text = strings::Trim(text);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

std::string TrimSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

nlohmann::ordered_json ToJson(const PullerStatus& s) { return record::ToJson(s); }

// A failed lookup counts as not ready. The cursor leaves 0 only once a pull has had its batch
// accepted.
bool GlobalsReady(const Context& ctx, db::Database* db) {
  if (db == nullptr) return false;
  auto v = raft::LookupClusterConfig(ctx, *db, std::string(kCursorKey));
  return v && ParseCursor(*v) != 0;
}

// svc and db are borrowed and must outlive the puller. post is called unchecked, so it must be set
// wherever the picker can return a URL.
Puller::Puller(log::Logger logger, raft::Service* svc, db::Database* db,
               std::shared_ptr<Picker> picker, std::string secret, std::string cluster_id,
               std::string node_id, SecretCodec codec, std::shared_ptr<Sender> sender,
               ApplyHub apply_hub, Post post)
    : logger_(std::move(logger)),
      svc_(svc),
      db_(db),
      picker_(std::move(picker)),
      secret_(std::move(secret)),
      cluster_id_(std::move(cluster_id)),
      node_id_(std::move(node_id)),
      codec_(std::move(codec)),
      sender_(std::move(sender)),
      apply_hub_(std::move(apply_hub)),
      post_(std::move(post)) {}

Puller& Puller::WithPeriod(std::chrono::nanoseconds every) {
  every_ = every;
  return *this;
}

void Puller::Run(const Context& ctx) {
  // The wait comes first, so the first pull happens one period after the start.
  while (!ctx.WaitFor(every_)) {
    if (svc_ == nullptr || !svc_->Enabled() || !svc_->IsLeader()) continue;
    // Called without mu_: PullOnce locks it itself, and GetStatus must not wait for a slow
    // request.
    auto st = PullOnce(ctx);
    std::string text = st ? "" : st.error().Message();
    std::lock_guard lock(mu_);
    // A lasting failure is logged once, not every period. Success clears last_err_, so the same
    // error is logged again if it returns.
    if (!text.empty() && text != last_err_) {
      logger_.Warn("bridge: pull from hub failed", {{"error", text}});
    }
    last_at_ = std::chrono::system_clock::now();
    last_err_ = text;
  }
}

std::string Puller::Config(const Context& ctx, const std::string& key) const {
  if (db_ == nullptr) return "";
  auto v = raft::LookupClusterConfig(ctx, *db_, key);
  return v ? *v : "";
}

Status Puller::SetConfig(const Context& ctx, const std::string& key, const std::string& value) {
  if (svc_ == nullptr) return Fail(raft::kErrDisabled);
  raft::Command cmd{.Type = raft::command::kConfigSet,
                    .Timestamp = std::chrono::system_clock::now(),
                    .Payload = raft::EncodePayload(raft::ConfigSetPayload{key, value})};
  auto r = svc_->SubmitCommand(ctx, cmd, 10s);
  if (!r) return Fail(r.error());
  return Ok();
}

Status Puller::PullOnce(const Context& ctx) {
  std::string url = picker_ ? picker_->Pick() : "";
  if (url.empty()) return Failf("no hub URL");
  std::uint64_t cursor = ParseCursor(Config(ctx, std::string(kCursorKey)));

  // Serialized once, because the signature covers these exact bytes.
  std::string body = nlohmann::json{{"cursor", cursor}}.dump();
  auto ts = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  httpclient::Request req{
      .method = "POST",
      .url = TrimSlashes(url) + "/api/v1/raft/bridge/sync",
      .headers = {{"Content-Type", "application/json"},
                  {std::string(kSignatureHeader), Sign(secret_, ts, cluster_id_, body)},
                  {std::string(kTimestampHeader), std::to_string(ts)},
                  {std::string(kClusterIDHeader), cluster_id_},
                  {std::string(kNodeIDHeader), node_id_}},
      .body = body,
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout),
      .max_body = kMaxReply,
      .aborted = [ctx] { return ctx.Done(); }};
  auto res = post_(req);
  if (!res) {
    // A hub node that went away is not asked again before it answers a probe.
    if (picker_) picker_->RecordUnreachable(url, res.error().Message());
    return Fail(res.error());
  }
  // An empty body or plain text lands here; {"error":"this node is not a hub"} goes on to the
  // general message below.
  if (res->status == 404 && !NamesItsRefusal(res->body)) {
    return Failf("hub does not support pulling shared state yet (upgrade it)");
  }
  if (res->status < 200 || res->status > 299) {
    std::string text(strings::Trim(std::string_view(res->body).substr(0, kErrorTextLimit)));
    return Failf("hub returned {}: {}", res->status_text, text);
  }
  nlohmann::json reply;
  std::vector<Envelope> entries;
  try {
    reply = nlohmann::json::parse(res->body);
    if (!reply.is_object()) throw std::invalid_argument("reply is not an object");
    auto list = EnvelopesFromJson(reply.value("entries", nlohmann::json()));
    if (!list) throw std::invalid_argument(list.error().Message());
    entries = std::move(*list);
  } catch (const std::exception& e) {
    return Failf("decode: {}", e.what());
  }
  // Stays 0 when the hub sends no unsigned number, and 0 leaves the stored cursor alone.
  std::uint64_t next = 0;
  if (auto it = reply.find("next"); it != reply.end() && it->is_number_unsigned()) {
    next = it->get<std::uint64_t>();
  }
  HubInfo hub = HubInfoFromJson(reply.value("hub", nlohmann::json()));
  if (apply_hub_ && !hub.ClusterID.empty()) {
    if (auto st = apply_hub_(ctx, hub); !st) return st;
  }

  std::string origin = hub.ClusterID.empty() ? "hub" : hub.ClusterID;
  raft::BridgeEnvelopeBatchPayload batch;
  for (auto& e : entries) {
    if (e.OriginClusterID == cluster_id_) continue;
    if (e.OriginClusterID.empty()) e.OriginClusterID = origin;
    auto [prepared, kept] = PrepareInbound(codec_, std::move(e));
    if (!kept) continue;
    // Classified after PrepareInbound, on the payload that would be applied.
    if (FederationClassOf(prepared.Type, prepared.Payload) != raft::FederationClass::kShared) {
      continue;
    }
    auto be = ToBridgeEnvelope(prepared);
    // One entry that cannot be converted fails the whole pull before anything is submitted.
    if (!be) return Fail(be.error());
    batch.Entries.push_back(std::move(*be));
  }
  // A page with nothing to apply submits no batch but still moves the cursor below.
  if (!batch.Entries.empty()) {
    raft::Command cmd{.Type = raft::command::kBridgeEnvelopeBatch,
                      .OriginClusterID = origin,
                      .Timestamp = std::chrono::system_clock::now()};
    try {
      cmd.Payload = raft::EncodePayload(batch);
    } catch (const std::exception& e) {
      return Failf("encode batch: {}", e.what());
    }
    if (svc_ == nullptr) return Failf("apply: {}", raft::kErrDisabled.Message());
    if (auto r = svc_->SubmitCommand(ctx, cmd, 15s); !r) {
      return Fail(Wrap("apply", r.error()));
    }
  }
  // With cursor 40 and next 45, a failed submit above leaves 40 stored, so entries are fetched
  // again rather than skipped. An unchanged cursor costs no raft command.
  if (next != 0 && next != cursor) {
    if (auto st = SetConfig(ctx, std::string(kCursorKey), std::to_string(next)); !st) {
      return Fail(Wrap("store cursor", st.error()));
    }
  }
  {
    std::lock_guard lock(mu_);
    pulled_ += batch.Entries.size();
  }
  if (!hub.ClusterID.empty() && sender_ && Config(ctx, std::string(kPushedKey)) != hub.ClusterID) {
    PublishTo(ctx, hub.ClusterID);
  }
  return Ok();
}

// Failures are not returned to PullOnce. The pushed key is written last, so stopping early means
// the next successful pull tries again.
void Puller::PublishTo(const Context& ctx, const std::string& hub) {
  auto state = GlobalState(ctx, db_, codec_, cluster_id_, node_id_);
  if (!state) return;
  // Counted before the move empties the state.
  std::size_t count = state->size();
  sender_->Enqueue(std::move(*state));
  if (auto snap = MirrorSnapshotEnvelope(ctx, db_, cluster_id_)) sender_->Enqueue({*snap});
  if (SetConfig(ctx, std::string(kPushedKey), hub)) {
    logger_.Info("bridge: published this site's shared state to the hub",
                 {{"entries", count}, {"hub", hub}});
  }
}

PullerStatus Puller::GetStatus(const Context& ctx) const {
  PullerStatus s;
  {
    std::lock_guard lock(mu_);
    s.LastAt = last_at_;
    s.LastErr = last_err_;
    s.Pulled = pulled_;
  }
  // Read from the database outside the lock, so a node that has not pulled itself still reports
  // the stored cursor.
  s.Cursor = ParseCursor(Config(ctx, std::string(kCursorKey)));
  return s;
}

}  // namespace keldra::cluster::bridge
