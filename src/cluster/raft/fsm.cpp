#include "cluster/raft/fsm.h"

#include <algorithm>
#include <array>
#include <thread>

#include "lib/base/strings.h"

namespace keldra::cluster::raft {

using namespace std::chrono_literals;

namespace {

constexpr auto kStoreBudget = 5s;
constexpr auto kFlushEvery = 2s;
constexpr auto kSnapshotHold = 15min;
constexpr int kMaxRetries = 3;
constexpr int kPoisonAfter = 3;
constexpr std::size_t kMaxFailTable = 4096;
// Submit ids remembered: a retried forward reaches the log within seconds of its first attempt,
// far fewer entries than this apart.
constexpr std::size_t kRecentIDs = 16384;

constexpr std::array<std::string_view, 14> kTransientPhrases = {
    "context deadline exceeded",
    "context canceled",
    "database is locked",
    "database table is locked",
    "sqlite_busy",
    "database is busy",
    "deadlock detected",
    "too many connections",
    "connection refused",
    "connection reset",
    "broken pipe",
    "i/o timeout",
    "canceling statement due to user request",
    "server closed the connection",
};

// "14m59s", "1h0m5s", "42s": whole seconds.
std::string Seconds(std::chrono::nanoseconds d) {
  auto s = std::chrono::round<std::chrono::seconds>(d).count();
  std::string out;
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  if (s >= 60) out += std::to_string((s % 3600) / 60) + "m";
  out += std::to_string(s % 60) + "s";
  return out;
}

class NoopSnapshotter : public Snapshotter {
 public:
  Result<std::string> Snapshot(std::uint64_t) override { return std::string(); }
};

class NoopRestorer : public Restorer {
 public:
  Result<RestoreResult> Restore(std::string, std::uint64_t) override { return RestoreResult{}; }
};

}  // namespace

void ApplyEventQueue::Push(ApplyEvent event) {
  {
    std::lock_guard lock(mu_);
    if (events_.size() >= capacity_) events_.pop_front();
    events_.push_back(std::move(event));
  }
  cv_.notify_one();
}

std::optional<ApplyEvent> ApplyEventQueue::Pop(const Context& ctx) {
  std::unique_lock lock(mu_);
  while (events_.empty()) {
    if (ctx.Done()) return std::nullopt;
    // Contexts have no wake-up hook: look again at short intervals.
    cv_.wait_for(lock, 100ms);
  }
  ApplyEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<ApplyEvent> ApplyEventQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (events_.empty()) return std::nullopt;
  ApplyEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::size_t ApplyEventQueue::Size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

FSM::FSM(log::Logger logger, const Clock& clock, Sleep sleep)
    : logger_(std::move(logger)),
      clock_(clock),
      sleep_(sleep ? std::move(sleep)
                   : Sleep([](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); })),
      snapshotter_(std::make_shared<NoopSnapshotter>()),
      restorer_(std::make_shared<NoopRestorer>()) {}

void FSM::Register(CommandType type, CommandApplier applier) {
  std::unique_lock lock(mu_);
  appliers_[type] = std::move(applier);
}

void FSM::SetSnapshotter(std::shared_ptr<Snapshotter> s) {
  std::unique_lock lock(mu_);
  snapshotter_ = std::move(s);
}

void FSM::SetRestorer(std::shared_ptr<Restorer> r) {
  std::unique_lock lock(mu_);
  restorer_ = std::move(r);
}

void FSM::SetAppliedIndexStore(std::shared_ptr<AppliedIndexStore> store, std::string log_id) {
  if (!store) return;
  std::unique_lock lock(mu_);
  store_ = std::move(store);
  log_id_ = std::move(log_id);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kStoreBudget);
  auto mark = store_->Load(ctx);
  if (!mark) {
    logger_.Warn(
        "raft FSM: could not read the applied-index watermark; log replay will re-apply from the "
        "last snapshot",
        {{"err", mark.error()}});
    return;
  }
  if (mark->index != 0 && mark->log_id != log_id_) {
    // The database reflects entries of a log this node no longer has; the indexes of the new
    // log mean other entries, so none of them may be skipped.
    logger_.Warn("raft FSM: the stored watermark belongs to another log; applying every entry",
                 {{"applied_index", mark->index}, {"stored_log", mark->log_id}});
    return;
  }
  durable_index_.store(mark->index);
  if (mark->index != 0) {
    logger_.Info("raft FSM: durable state watermark loaded", {{"applied_index", mark->index}});
  }
}

bool FSM::IsTransientApplyError(const Error& err) {
  if (err.Is(kErrUnknownCommandType)) return false;
  if (err.Is(kErrDeadlineExceeded) || err.Is(kErrCanceled)) return true;
  std::string text = strings::ToLower(err.Message());
  return std::ranges::any_of(kTransientPhrases, [&](std::string_view phrase) {
    return text.find(phrase) != std::string::npos;
  });
}

keldra::Status FSM::RunApplier(const CommandApplier& applier, std::uint64_t index,
                               const Command& cmd) {
  auto delay = std::chrono::nanoseconds(250ms);
  auto st = applier(index, cmd);
  for (int attempt = 1; !st && IsTransientApplyError(st.error()) && attempt <= kMaxRetries;
       attempt++) {
    logger_.Warn("raft FSM: applier failed transiently; retrying", {{"index", index},
                                                                    {"type", cmd.Type},
                                                                    {"attempt", attempt},
                                                                    {"retry_in", delay},
                                                                    {"err", st.error()}});
    sleep_(delay);
    delay *= 2;
    st = applier(index, cmd);
  }
  return st;
}

bool FSM::SeenBefore(const std::string& id) {
  if (recent_set_.contains(id)) return true;
  recent_set_.insert(id);
  recent_ids_.push_back(id);
  if (recent_ids_.size() > kRecentIDs) {
    recent_set_.erase(recent_ids_.front());
    recent_ids_.pop_front();
  }
  return false;
}

void FSM::NoteFailure(std::uint64_t index, CommandType type, const Error& err) {
  std::lock_guard lock(last_error_mu_);
  last_error_ = fmt::format("index {}, type {}: {}", index, type, err.Message());
}

std::string FSM::LastApplyError() const {
  std::lock_guard lock(last_error_mu_);
  return last_error_;
}

int FSM::CountFailure(std::uint64_t index) {
  std::lock_guard lock(fail_mu_);
  int n = ++fail_counts_[index];
  if (n > kPoisonAfter) {
    fail_counts_.erase(index);
  } else if (fail_counts_.size() > kMaxFailTable) {
    fail_counts_.clear();
    fail_counts_[index] = n;
  }
  return n;
}

void FSM::Persist(std::uint64_t index, const char* failure_message) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kStoreBudget);
  std::shared_ptr<AppliedIndexStore> store;
  std::string log_id;
  {
    std::shared_lock lock(mu_);
    store = store_;
    log_id = log_id_;
  }
  if (!store) return;
  if (auto st = store->Store(ctx, {index, log_id}); !st) {
    logger_.Warn(failure_message, {{"index", index}, {"err", st.error()}});
  }
}

void FSM::MarkApplied(std::uint64_t index) {
  {
    std::shared_lock lock(mu_);
    if (!store_) return;
  }
  if (stalled_.load() || durable_index_.load() >= index) return;
  durable_index_.store(index);
  bool due = false;
  {
    std::lock_guard lock(flush_mu_);
    auto now = clock_.Now();
    if (last_flush_ == Clock::TimePoint{} || now - last_flush_ >= kFlushEvery) {
      last_flush_ = now;
      due = true;
    }
  }
  if (due) Persist(index, "raft FSM: could not persist the applied-index watermark");
}

void FSM::SetDurable(std::uint64_t index) {
  durable_index_.store(index);
  {
    std::shared_lock lock(mu_);
    if (!store_) return;
  }
  {
    std::lock_guard lock(flush_mu_);
    last_flush_ = clock_.Now();
  }
  Persist(index, "raft FSM: could not persist the applied-index watermark after a restore");
}

std::optional<Error> FSM::Apply(std::uint64_t i, std::string_view data) {
  bool has_store;
  {
    std::shared_lock lock(mu_);
    has_store = store_ != nullptr;
  }
  auto watermark = durable_index_.load();
  auto cmd = DecodeCommand(data);
  if (has_store && watermark != 0 && watermark >= i) {
    // Already in the database; its id is still remembered, so a retry of it later in the log is
    // recognised after a restart too.
    if (cmd && !cmd->ID.empty()) SeenBefore(cmd->ID);
    applied_index_.store(i);
    return std::nullopt;
  }

  if (!cmd) {
    logger_.Warn("raft FSM: failed to decode command", {{"index", i}, {"err", cmd.error()}});
    NoteFailure(i, 0, cmd.error());
    applied_index_.store(i);
    MarkApplied(i);
    return Wrap("decode command", cmd.error());
  }

  if (!cmd->ID.empty() && SeenBefore(cmd->ID)) {
    // A submit retried against a new leader after its first attempt reached the log.
    logger_.Info("raft FSM: command applied before under the same id; skipping the repeat",
                 {{"index", i}, {"type", cmd->Type}, {"id", cmd->ID}});
    applied_index_.store(i);
    MarkApplied(i);
    return std::nullopt;
  }

  CommandApplier applier;
  {
    std::shared_lock lock(mu_);
    if (auto it = appliers_.find(cmd->Type); it != appliers_.end()) applier = it->second;
  }
  if (!applier) {
    logger_.Warn("raft FSM: unknown command type", {{"index", i},
                                                    {"type", cmd->Type},
                                                    {"origin_cluster", cmd->OriginClusterID},
                                                    {"origin_node", cmd->OriginNodeID}});
    applied_index_.store(i);
    MarkApplied(i);
    NoteFailure(i, cmd->Type, Error(kErrUnknownCommandType));
    return Error(kErrUnknownCommandType);
  }

  auto st = RunApplier(applier, i, *cmd);
  applied_index_.store(i);
  if (!st) NoteFailure(i, cmd->Type, st.error());
  std::optional<Error> response;
  if (st || st.error().Is(kErrUnknownCommandType)) {
    MarkApplied(i);
    if (!st) response = st.error();
  } else if (IsTransientApplyError(st.error())) {
    int n = CountFailure(i);
    if (n > kPoisonAfter) {
      logger_.Error(
          "raft FSM: log index repeatedly failed to apply; giving up and treating it as applied — "
          "this node may now differ from its peers for that record",
          {{"index", i}, {"type", cmd->Type}, {"fails", n}, {"err", st.error()}});
      MarkApplied(i);
    } else if (!stalled_.load()) {
      stalled_.store(true);
      {
        std::lock_guard lock(flush_mu_);
        stalled_at_ = clock_.Now();
      }
      logger_.Error(
          "raft FSM: applier failed after retries; the durable-state watermark is frozen here and "
          "the log is re-applied from this entry on the next restart",
          {{"index", i}, {"type", cmd->Type}, {"err", st.error()}});
      response = st.error();
    } else {
      logger_.Warn("raft FSM: applier failed after retries while already stalled",
                   {{"index", i}, {"type", cmd->Type}, {"err", st.error()}});
      response = st.error();
    }
  } else {
    int n = CountFailure(i);
    logger_.Warn("raft FSM: applier returned error",
                 {{"index", i}, {"type", cmd->Type}, {"fails", n}, {"err", st.error()}});
    MarkApplied(i);
    if (n > kPoisonAfter) {
      logger_.Warn(
          "raft FSM: log index repeatedly failed to apply; treating as applied to avoid wedging "
          "the pipeline (poison entry)",
          {{"index", i}, {"type", cmd->Type}, {"fails", n}, {"err", st.error()}});
    } else {
      response = st.error();
    }
  }
  events_.Push({i, std::move(*cmd)});
  return response;
}

std::chrono::nanoseconds FSM::HoldSnapshotFor() {
  std::lock_guard lock(flush_mu_);
  if (stalled_at_ == Clock::TimePoint{}) return 0ns;
  auto since = clock_.Now() - stalled_at_;
  if (since >= kSnapshotHold) return 0ns;
  return kSnapshotHold - since;
}

Result<std::string> FSM::Snapshot() {
  if (stalled_.load()) {
    auto hold = HoldSnapshotFor();
    if (hold > 0ns) {
      return Failf(
          "raft FSM: apply is stalled at index {}; holding off the snapshot for another {} so a "
          "restart can re-apply it",
          durable_index_.load() + 1, Seconds(hold));
    }
    bool expected = true;
    if (stalled_.compare_exchange_strong(expected, false)) {
      logger_.Error(
          "raft FSM: apply stalled for too long; releasing the snapshot hold — the entry it could "
          "not apply is now permanently missing from this node",
          {{"watermark", durable_index_.load()}, {"applied_index", applied_index_.load()}});
    }
  }
  std::shared_ptr<Snapshotter> s;
  {
    std::shared_lock lock(mu_);
    s = snapshotter_;
  }
  return s->Snapshot(durable_index_.load());
}

keldra::Status FSM::Restore(std::string data) {
  std::shared_ptr<Restorer> r;
  std::uint64_t local = 0;
  {
    std::shared_lock lock(mu_);
    r = restorer_;
    if (store_) local = durable_index_.load();
  }
  auto result = r->Restore(std::move(data), local);
  if (!result) return Fail(result.error());
  if (result->Skipped) {
    logger_.Info("raft FSM: snapshot is behind this node's own state; keeping the local database",
                 {{"snapshot_index", result->Index}, {"local_index", local}});
    return Ok();
  }
  stalled_.store(false);
  SetDurable(result->Index);
  if (result->Index != 0) {
    logger_.Info("raft FSM: state restored from snapshot", {{"applied_index", result->Index}});
  } else {
    logger_.Info(
        "raft FSM: state restored from a snapshot with no recorded index; the log tail will be "
        "re-applied");
  }
  return Ok();
}

}  // namespace keldra::cluster::raft
