/*
 * Collects the commands this cluster applies and the envelopes handed to Enqueue into one batch,
 * and posts it, signed, to a peer chosen by the picker. Run is the single loop that does this: it
 * drains both queues, then starts a reconcile or flushes when their times come. batch_ and the
 * backoff state belong to that loop and have no lock, while mu_ guards the status read by Snapshot
 * and extra_mu_ the queue filled by Enqueue. The With methods set fields that the loop reads
 * without a lock, so they have to be called before Run.
 */
#include "cluster/bridge/sender.h"

#include <algorithm>
#include <random>

#include "cluster/bridge/codec.h"
#include "cluster/bridge/signing.h"
#include "cluster/raft/command.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/federation.h"
#include "lib/base/strings.h"
#include "lib/record/json.h"

namespace keldra::cluster::bridge {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kFlushSize = 50;
// Four full batches, 200 entries. The limit applies only while shipping fails or is backing off.
constexpr std::size_t kBufferLimit = 4 * kFlushSize;
constexpr std::size_t kExtraCapacity = 4096;
// The request runs on the loop's own thread, so a silent peer can hold up draining and flushing
// for this long.
constexpr auto kShipDeadline = 90s;
constexpr auto kReconcileEvery = 10min;
constexpr auto kRepeatLogEvery = 30s;
constexpr std::size_t kErrorTextLimit = 512;

// Guesses from the peer's error text whether it failed to read a compressed body. The second
// pattern is the four characters \x1f, the printed form of the byte every gzip stream starts with,
// not the byte itself.
bool LooksLikeDecodeFailure(const std::string& text) {
  return strings::Contains(text, "decode") || strings::Contains(text, "\\x1f") ||
         strings::Contains(text, "invalid character");
}

}  // namespace

nlohmann::ordered_json ToJson(const SenderSnapshot& s) { return record::ToJson(s); }

// u is expected between 0 and 1. From 0 the base is 1 s, and u = 0.75 adds an eighth: 1.125 s.
// Given that back as previous, the next base is 2.25 s. The cap is applied before the jitter, so a
// wait can come close to 75 s.
std::chrono::nanoseconds NextBackoff(std::chrono::nanoseconds previous, double u) {
  std::chrono::nanoseconds d = previous <= 0ns ? std::chrono::nanoseconds(1s) : 2 * previous;
  d = std::min<std::chrono::nanoseconds>(d, 60s);
  auto jitter = static_cast<long long>((u - 0.5) * 0.5 * static_cast<double>(d.count()));
  auto out = d + std::chrono::nanoseconds(jitter);
  return out < 0ns ? d : out;
}

Sender::Sender(log::Logger logger, raft::Service* svc, raft::ApplyEventQueue* events,
               std::shared_ptr<Picker> picker, std::string secret, std::string cluster_id,
               std::string node_id, Post post)
    : logger_(std::move(logger)),
      svc_(svc),
      events_(events),
      picker_(std::move(picker)),
      secret_(std::move(secret)),
      cluster_id_(std::move(cluster_id)),
      node_id_(std::move(node_id)),
      post_(std::move(post)) {}

// Without a globals_ready function, ShouldShip treats shared and site entries as ready to go.
Sender& Sender::WithFederation(SecretCodec codec, std::function<bool()> globals_ready) {
  codec_ = std::move(codec);
  globals_ready_ = std::move(globals_ready);
  return *this;
}

Sender& Sender::WithReconcile(Reconcile reconcile) {
  reconcile_ = std::move(reconcile);
  return *this;
}

Sender& Sender::WithUplinkOnly(bool uplink_only) {
  uplink_only_ = uplink_only;
  std::lock_guard lock(mu_);
  status_.UplinkOnly = uplink_only;
  return *this;
}

// Both values are first used when Run starts. After the first reconcile the fixed ten-minute
// period takes over.
Sender& Sender::WithTiming(std::chrono::nanoseconds flush_every,
                           std::chrono::nanoseconds first_reconcile) {
  flush_every_ = flush_every;
  first_reconcile_ = first_reconcile;
  return *this;
}

// Pending is the batch size seen by the latest flush, so entries added since then are not counted.
SenderSnapshot Sender::Snapshot() const {
  std::lock_guard lock(mu_);
  return status_;
}

// The limit is checked for each entry: with 4095 waiting, the first of three is kept and the other
// two are lost. The loop is not woken; it picks the entries up on its next pass.
void Sender::Enqueue(std::vector<Envelope> entries) {
  std::lock_guard lock(extra_mu_);
  for (auto& e : entries) {
    if (extra_.size() >= kExtraCapacity) {
      logger_.Warn("bridge: synthesized entry dropped (queue full)", {{"type", e.Type}});
      continue;
    }
    extra_.push_back(std::move(e));
  }
}

bool Sender::ShouldShip(const raft::Command& cmd) const {
  // Entries that came from another cluster are not sent on, or two clusters would pass them back
  // and forth. An empty origin means the command was made here.
  if (!cmd.OriginClusterID.empty() && cmd.OriginClusterID != cluster_id_) return false;
  using namespace raft::command;
  // Applies only to commands from the log. A mirror snapshot handed to Enqueue does not pass
  // through here and can still be shipped.
  if (cmd.Type == kBridgeAck || cmd.Type == kBridgeEnvelopeBatch || cmd.Type == kMirrorSnapshot) {
    return false;
  }
  switch (FederationClassOf(cmd.Type, cmd.Payload)) {
    case raft::FederationClass::kHost:
      return true;
    case raft::FederationClass::kSite:
    case raft::FederationClass::kShared:
      // Asked again for each command. One refused here is not kept for later.
      return !globals_ready_ || globals_ready_();
    case raft::FederationClass::kLocal:
      return false;
  }
  return false;
}

// While shipping is backing off, a full batch makes each further entry call Flush, which then
// trims the batch back to its limit.
void Sender::Add(Envelope e, const Context& ctx) {
  batch_.push_back(std::move(e));
  if (batch_.size() >= kFlushSize) Flush(ctx);
}

void Sender::Run(const Context& ctx) {
  using Steady = std::chrono::steady_clock;
  auto next_flush = Steady::now() + flush_every_;
  auto next_reconcile = Steady::now() + first_reconcile_;
  while (!ctx.Done()) {
    std::optional<raft::ApplyEvent> ev;
    // Sleeps until the earlier of the two deadlines; an applied command ends the wait sooner.
    auto wake = std::min(next_flush, next_reconcile);
    if (events_ != nullptr) {
      auto [wctx, cancel] = WithDeadline(ctx, wake);
      ev = events_->Pop(wctx);
    } else {
      ctx.WaitFor(std::max<Steady::duration>(wake - Steady::now(), 0ns));
    }
    // Leaves without a last flush, so entries still in the batch are not sent on shutdown.
    if (ctx.Done()) break;
    while (ev) {
      if (ShouldShip(ev->Cmd)) {
        const auto& cmd = ev->Cmd;
        // This happens on followers too; Flush discards their batch. The log index becomes the
        // origin index, by which the receiver recognises repeats.
        Envelope e{
            .OriginIndex = ev->Index,
            .OriginClusterID = cmd.OriginClusterID.empty() ? cluster_id_ : cmd.OriginClusterID,
            .OriginNodeID = cmd.OriginNodeID.empty() ? node_id_ : cmd.OriginNodeID,
            .Timestamp = cmd.Timestamp,
            .Type = cmd.Type,
            .Payload = cmd.Payload};
        auto [prepared, kept] = PrepareOutbound(codec_, std::move(e));
        if (kept) Add(std::move(prepared), ctx);
      }
      ev = events_ != nullptr ? events_->TryPop() : std::nullopt;
    }
    std::deque<Envelope> extra;
    {
      // Only the swap happens under the lock, so callers of Enqueue never wait for a shipment.
      std::lock_guard lock(extra_mu_);
      extra.swap(extra_);
    }
    for (auto& e : extra) {
      // Assembled entries speak for this cluster: only its leader may send them.
      if (svc_ == nullptr || !svc_->IsLeader()) continue;
      Add(std::move(e), ctx);
    }
    auto now = Steady::now();
    if (now >= next_reconcile) {
      TriggerReconcile(ctx);
      // Moves on even if nothing was started, so a node that was not the leader at this moment
      // waits another full period.
      next_reconcile = now + kReconcileEvery;
    }
    if (now >= next_flush) {
      Flush(ctx);
      // The clock is read again because Flush may have taken many seconds; counting from the
      // earlier time could make the next flush due at once.
      next_flush = Steady::now() + flush_every_;
    }
  }
  reconciles_.clear();  // joins the reconciles, which end with the context
}

// Runs the callback on a thread of its own, so the loop keeps shipping meanwhile. Calls may
// overlap, since a running one does not stop the next. The callback must not throw: an exception
// leaving the thread ends the program.
void Sender::TriggerReconcile(const Context& ctx) {
  if (!reconcile_ || svc_ == nullptr || !svc_->IsLeader()) return;
  // Erasing a task joins its thread. done is set as the thread's last step, so this hardly waits.
  std::erase_if(reconciles_, [](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  reconciles_.push_back({done, std::jthread([fn = reconcile_, ctx, done] {
                           fn(ctx);
                           done->store(true);
                         })});
}

// Drops from the front, where the oldest entries are: 203 buffered entries lose the first 3. The
// drop is counted for the log lines and also for TakeDropped.
void Sender::ApplyBufferLimit() {
  if (batch_.size() <= kBufferLimit) return;
  std::size_t drop = batch_.size() - kBufferLimit;
  batch_.erase(batch_.begin(), batch_.begin() + static_cast<long>(drop));
  dropped_since_log_ += drop;
  dropped_total_ += drop;
  dropped_unsent_ += drop;
  auto now = std::chrono::steady_clock::now();
  // The flag lets the first drop be logged whatever the clock reads; later ones are summed up at
  // most every 30 s.
  if (!drop_logged_ || now - last_drop_log_ > kRepeatLogEvery) {
    logger_.Warn("bridge: dropped oldest buffered entries (cap reached)",
                 {{"dropped_since_last_log", dropped_since_log_},
                  {"dropped_total", dropped_total_},
                  {"cap", kBufferLimit}});
    drop_logged_ = true;
    last_drop_log_ = now;
    dropped_since_log_ = 0;
  }
}

void Sender::Flush(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    status_.Pending = batch_.size();
  }
  if (batch_.empty()) return;
  if (svc_ == nullptr || !svc_->IsLeader()) {
    // Every node applies the same log, so a follower gathers the same commands as the leader and
    // must not send them a second time.
    batch_.clear();
    return;
  }
  auto now = std::chrono::steady_clock::now();
  if (now < backoff_until_) return ApplyBufferLimit();
  auto st = ShipBatch(ctx);
  if (!st) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    backoff_ = NextBackoff(backoff_, std::generate_canonical<double, 53>(rng));
    // Counted from the end of the attempt. Measured from its start, a request that ran into its 90
    // s deadline would have used up the whole wait already.
    backoff_until_ = std::chrono::steady_clock::now() + backoff_;
    const std::string& text = st.error().Message();
    // A new error text is logged at once, a repeated one only after 30 s.
    if (text != last_logged_err_ || now - last_err_log_ > kRepeatLogEvery) {
      logger_.Warn("bridge: ship batch failed",
                   {{"error", text},
                    {"entries", batch_.size()},
                    {"backoff", std::chrono::duration_cast<std::chrono::milliseconds>(backoff_)}});
      last_logged_err_ = text;
      last_err_log_ = now;
    }
    {
      std::lock_guard lock(mu_);
      status_.LastShipErr = text;
      failing_ = true;
    }
    return ApplyBufferLimit();
  }
  backoff_ = 0ns;
  backoff_until_ = {};
  bool was_failing = false;
  {
    std::lock_guard lock(mu_);
    status_.LastShipAt = std::chrono::system_clock::now();
    status_.LastShipErr.clear();
    status_.ShippedTotal += batch_.size();
    status_.Pending = 0;
    // Copied under the lock and used after it. Only the first success after a failure starts a
    // reconcile, without waiting for the regular period.
    was_failing = failing_;
    failing_ = false;
  }
  batch_.clear();
  if (was_failing) TriggerReconcile(ctx);
}

// Leaves batch_ as it is, so after a failure Flush can send the same entries again. After a
// backoff one request may carry up to 200 entries.
Status Sender::ShipBatch(const Context& ctx) {
  if (!picker_) return Failf("bridge: no picker configured");
  std::string url = picker_->Pick();
  if (url.empty()) return Failf("bridge: no healthy peer URL");
  std::string body;
  try {
    body = EncodeBatch(batch_);
  } catch (const std::exception& e) {
    // Turns a throw into an ordinary failure, so Flush backs off instead of the loop ending.
    return Failf("encode batch: {}", e.what());
  }
  bool compressed = false;
  if (!gzip_disabled_.load()) {
    auto [zipped, ok] = Gzip(body);
    if (ok) {
      body = std::move(zipped);
      compressed = true;
    }
  }
  auto ts = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  httpclient::Request req{
      .method = "POST",
      .url = url + "/api/v1/raft/bridge/replicate",
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kShipDeadline),
      .max_body = 64 << 10,
      .aborted = [ctx] { return ctx.Done(); }};
  req.headers = {{"Content-Type", "application/json"}};
  if (compressed) req.headers.push_back({"Content-Encoding", "gzip"});
  // The signature covers the bytes as sent, so it comes after compression and before the body is
  // moved into the request.
  req.headers.push_back({std::string(kSignatureHeader), Sign(secret_, ts, cluster_id_, body)});
  req.headers.push_back({std::string(kTimestampHeader), std::to_string(ts)});
  req.headers.push_back({std::string(kClusterIDHeader), cluster_id_});
  req.headers.push_back({std::string(kNodeIDHeader), node_id_});
  req.body = std::move(body);
  auto res = post_(req);
  if (!res) {
    // A node that went away is not tried again before it answers a probe.
    picker_->RecordUnreachable(url, res.error().Message());
    return Fail(res.error());
  }
  if (res->status >= 200 && res->status <= 299) {
    picker_->RecordShipment(url, "");
    return Ok();
  }
  // Cut to 512 bytes first, then trimmed, so a long error page does not fill the log and the
  // status.
  std::string text(strings::Trim(std::string_view(res->body).substr(0, kErrorTextLimit)));
  picker_->RecordShipment(url, text.empty() ? res->status_text : res->status_text + ": " + text);
  // Even then this attempt counts as failed; the batch goes out uncompressed after the backoff.
  // The exchange makes the warning appear once, and nothing here turns compression on again.
  if (compressed && res->status == 400 && LooksLikeDecodeFailure(text) &&
      !gzip_disabled_.exchange(true)) {
    logger_.Warn(
        "bridge: peer rejected gzip; falling back to uncompressed bodies (upgrade the peer to "
        "re-enable compression)");
  }
  if (text.empty()) return Failf("peer returned {}", res->status_text);
  return Failf("peer returned {}: {}", res->status_text, text);
}

}  // namespace keldra::cluster::bridge
