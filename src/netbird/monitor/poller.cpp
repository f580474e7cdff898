/*
 * Polls the server of each enabled NetBird connector that this node owns, and stores the
 * snapshots. The loop runs Cycle, which lists the connectors, calls SyncConnector for each one to
 * poll and then prunes the store. SyncConnector records the fingerprint, time and hash of the
 * latest snapshot under mu_. Outgoing reads that state to decide whether the stored raw data is
 * due to be sent, and IngestRemote stores snapshots that arrive from elsewhere.
 */
#include "netbird/monitor/poller.h"

#include "lib/base/duration.h"

namespace keldra::netbird {

namespace {

constexpr auto kListLimit = std::chrono::seconds(5);
constexpr auto kSyncLimit = std::chrono::seconds(300);
constexpr int kChangedRepeats = 3;
constexpr auto kResendUnchanged = std::chrono::seconds(120);
constexpr auto kStopSending = std::chrono::seconds(180);

}  // namespace

// Empty, unparsable, zero or negative text gives the default; a positive value below the minimum
// is raised to it.
std::chrono::nanoseconds PollInterval(std::string_view text) {
  if (text.empty()) return kDefaultPollInterval;
  auto d = ParseDuration(text);
  if (!d || d->count() <= 0) return kDefaultPollInterval;
  return std::max<std::chrono::nanoseconds>(*d, kMinPollInterval);
}

Poller::Poller(PollerDeps deps) : deps_(std::move(deps)) {}

// The loop's callback uses this object, so the loop is stopped before the members are destroyed.
Poller::~Poller() { Stop(); }

void Poller::Start() {
  loop_.Start(deps_.interval, true, [this](const Context& ctx) { Cycle(ctx); });
}

void Poller::Stop() { loop_.Stop(); }

void Poller::TriggerSync() { loop_.Trigger(); }

void Poller::Cycle(const Context& ctx) {
  // The exchange tests and sets in one step, so two cycles cannot both get past it. A skipped
  // cycle returns before the guard below exists and so leaves the running cycle's flag set.
  if (polling_.exchange(true)) {
    deps_.logger.Debug("netbird: previous poll still running, skipping");
    return;
  }
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag = false; }
  } clear{polling_};

  std::vector<connectors::registry::Connector> rows;
  {
    auto [list_ctx, cancel] = WithTimeout(ctx, kListLimit);
    auto listed = deps_.connectors.List(list_ctx);
    if (!listed) {
      deps_.logger.Warn("netbird: list connectors", {{"error", listed.error()}});
      // Going on without rows would hand Prune an empty keep list.
      return;
    }
    rows = std::move(*listed);
  }
  std::vector<std::string> keep;
  for (const auto& c : rows) {
    if (c.Type != connectors::registry::kTypeNetBird) continue;
    // Added before the tests for enabled and owner, so disabled connectors and those that this
    // node does not poll are on the keep list too.
    keep.push_back(c.Fingerprint);
    if (c.Enabled) {
      // Without an owns callback, this node polls all enabled connectors.
      if (!deps_.owns || deps_.owns(c)) {
        auto [sync_ctx, cancel] = WithTimeout(ctx, kSyncLimit);
        SyncConnector(sync_ctx, c);
      }
    } else if (c.Status != connectors::registry::kStatusDisabled) {
      (void)deps_.connectors.UpdateLocalStatus(ctx, c.ID, connectors::registry::kStatusDisabled, "",
                                               {});
    }
  }
  if (auto st = deps_.store.Prune(ctx, keep); !st) {
    deps_.logger.Debug("netbird: prune snapshots", {{"error", st.error()}});
  }
}

void Poller::SetStatus(const Context& ctx, std::uint64_t id, std::string_view status,
                       const std::string& text) {
  deps_.logger.Warn("netbird: connector sync failed",
                    {{"connector_id", id}, {"status", status}, {"error", text}});
  (void)deps_.connectors.UpdateLocalStatus(ctx, id, status, text, {});
}

void Poller::SyncConnector(const Context& ctx, const connectors::registry::Connector& c) {
  auto token = deps_.cipher.Decrypt(c.SecretEnc);
  if (!token) {
    SetStatus(ctx, c.ID, connectors::registry::kStatusAuthFailed,
              "cannot decrypt secret (JWT secret changed?): " + token.error().Message());
    return;
  }
  Client client = Client::New(c.Endpoint, std::move(*token), deps_.client);
  auto start = std::chrono::steady_clock::now();
  auto snap = Fetch(ctx, client);
  auto elapsed = std::chrono::steady_clock::now() - start;

  // A poll cut short by shutdown says nothing of the server; one past its own deadline does.
  if (deps_.probes != nullptr && !(ctx.Done() && ctx.Err().error().Is(kErrCanceled))) {
    // An authentication error still shows that the server answered, so the probe is recorded as a
    // success without an error.
    bool auth = !snap && IsAuthError(snap.error());
    const Error* err = (snap || auth) ? nullptr : &snap.error();
    deps_.probes->RecordManagement(c.Endpoint, snap || auth, elapsed, err);
  }
  if (!snap) {
    SetStatus(ctx, c.ID,
              IsAuthError(snap.error()) ? connectors::registry::kStatusAuthFailed
                                        : connectors::registry::kStatusUnreachable,
              snap.error().Message());
    return;
  }
  RecordClusters(ctx, client, c.Endpoint);
  // Set before Put, because Outgoing later asks the store for the raw data by this fingerprint.
  snap->Connector = c.Fingerprint;
  if (auto put = deps_.store.Put(ctx, *snap); !put) {
    deps_.logger.Warn("netbird: store snapshot", {{"error", put.error()}});
  }
  {
    std::lock_guard lock(mu_);
    polled_for_ = c.Fingerprint;
    polled_at_ = std::chrono::system_clock::now();
    hash_ = Fingerprint(*snap);
  }
  (void)deps_.connectors.UpdateLocalStatus(ctx, c.ID, connectors::registry::kStatusOK, "",
                                           std::chrono::system_clock::now());
  if (deps_.on_snapshot) deps_.on_snapshot();
}

void Poller::RecordClusters(const Context& ctx, const Client& client, const std::string& endpoint) {
  if (deps_.probes == nullptr) return;
  auto clusters = client.ReverseProxyClusters(ctx);
  if (!clusters) {
    deps_.logger.Debug("netbird: reverse-proxy clusters", {{"error", clusters.error()}});
    return;
  }
  // An answer without clusters removes the earlier record, while a failed request, handled above,
  // leaves it in place.
  if (!clusters->Available || clusters->Items.empty()) {
    deps_.probes->ForgetProxyCluster(endpoint);
    return;
  }
  bool online = false;
  std::int64_t connected = 0;
  for (const auto& cl : clusters->Items) {
    online = online || cl.Online;
    connected += cl.ConnectedProxies;
  }
  deps_.probes->RecordProxyCluster(endpoint, online, connected);
}

std::optional<std::string> Poller::Outgoing(const Context& ctx, TimePoint now) {
  std::string connector;
  {
    std::lock_guard lock(mu_);
    // A changed hash allows three sends without the 120 s wait. After those, the same snapshot is
    // due once per 120 s.
    if (hash_ != sent_hash_) {
      sent_hash_ = hash_;
      repeats_ = kChangedRepeats;
    }
    // Nothing is due before the first successful poll, or once the last one is 180 s old, so a
    // stale snapshot is not repeated.
    bool due = !polled_for_.empty() && now - polled_at_ < kStopSending &&
               (repeats_ > 0 || now - sent_at_ >= kResendUnchanged);
    if (!due) return std::nullopt;
    // Copied so that the store can be read without holding mu_.
    connector = polled_for_;
  }
  auto raw = deps_.store.Raw(ctx, connector);
  if (!raw || !raw->Found) return std::nullopt;
  // State changes only once the data is in hand: a failed read uses up no repeat and leaves
  // sent_at_ alone, so the next call can try again.
  std::lock_guard lock(mu_);
  if (repeats_ > 0) --repeats_;
  sent_at_ = now;
  return std::move(raw->Data);
}

// Leaves the state under mu_ as it is, so a received snapshot does not by itself make Outgoing
// due.
void Poller::IngestRemote(const Context& ctx, std::string_view raw) {
  auto snap = ParseSnapshot(raw);
  if (!snap) {
    deps_.logger.Debug("netbird: decode remote snapshot", {{"error", snap.error()}});
    return;
  }
  if (auto put = deps_.store.Put(ctx, *snap); !put) {
    deps_.logger.Debug("netbird: store remote snapshot", {{"error", put.error()}});
  }
}

}  // namespace keldra::netbird
