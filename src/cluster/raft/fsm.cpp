/*
 * Applies raft log entries to the node's state and keeps a watermark, the index its database
 * already reflects, so that a restart need not redo the whole log. Apply repeats Attempt until the
 * entry is settled or Interrupt is called. Attempt skips what the watermark or a remembered id
 * covers, gives the rest to the applier registered for the type, and separates refusals, which are
 * passed over, from store trouble, which stalls the log. Settled entries advance the watermark
 * through MarkApplied; a restored snapshot resets it through SetDurable. The pluggable parts are
 * guarded by mu_, with smaller locks for flush times, failure counts and interruption.
 */
#include "cluster/raft/fsm.h"

#include <algorithm>
#include <array>

#include "lib/base/strings.h"
#include "lib/db/database.h"

namespace keldra::cluster::raft {

using namespace std::chrono_literals;

namespace {

constexpr auto kStoreBudget = 5s;
// The stored watermark may lag the one in memory by about this much; after a crash the entries in
// between are applied again.
constexpr auto kFlushEvery = 2s;
constexpr auto kFirstRetry = 250ms;
constexpr auto kLongestRetry = 5s;
constexpr int kPoisonAfter = 3;
constexpr std::size_t kMaxFailTable = 4096;
// Submit ids remembered: a retried forward reaches the log within seconds of its first attempt,
// far fewer entries than this apart.
constexpr std::size_t kRecentIDs = 16384;

// Words of database and connection trouble, for a failure that reached the state machine as
// text only (its kind lost on the way); a failure that keeps its kind is judged by that.
constexpr std::array<std::string_view, 22> kStoreTroublePhrases = {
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
    "cannot establish connection",
    "not yet accepting connections",
    "the database system is starting up",
    "the database system is shutting down",
    "terminating connection",
    "read-only",
    "no space left on device",
    "disk is full",
};

// Stands in until SetSnapshotter is called, so that Snapshot has an object to call.
class NoopSnapshotter : public Snapshotter {
 public:
  Result<std::string> Snapshot(std::uint64_t) override { return std::string(); }
};

class NoopRestorer : public Restorer {
 public:
  Result<RestoreResult> Restore(std::string, std::uint64_t) override { return RestoreResult{}; }
};

}  // namespace

// Never waits for a reader: when the queue is full the oldest event is dropped, so a slow consumer
// loses events rather than holding up the log.
void ApplyEventQueue::Push(ApplyEvent event) {
  {
    std::lock_guard lock(mu_);
    if (events_.size() >= capacity_) events_.pop_front();
    events_.push_back(std::move(event));
  }
  cv_.notify_one();
}

// Cancellation is looked at only while the queue is empty, so events already queued are still
// handed out after ctx is done. A waiting caller notices the cancellation within about 100ms.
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

// The default sleep can be cut short by Interrupt. A sleep passed in is not woken by it, and Apply
// sees the interruption only after that sleep returns and one more attempt fails.
FSM::FSM(log::Logger logger, const Clock& clock, Sleep sleep)
    : logger_(std::move(logger)),
      clock_(clock),
      sleep_(sleep ? std::move(sleep)
                   : Sleep([this](std::chrono::nanoseconds d) { DefaultSleep(d); })),
      snapshotter_(std::make_shared<NoopSnapshotter>()),
      restorer_(std::make_shared<NoopRestorer>()) {}

void FSM::Register(CommandType type, CommandApplier applier) {
  std::unique_lock lock(mu_);
  appliers_[type] = std::move(applier);
}

// The pointer must not be null, since Snapshot calls through it unchecked; the same holds for
// SetRestorer and Restore.
void FSM::SetSnapshotter(std::shared_ptr<Snapshotter> s) {
  std::unique_lock lock(mu_);
  snapshotter_ = std::move(s);
}

void FSM::SetRestorer(std::shared_ptr<Restorer> r) {
  std::unique_lock lock(mu_);
  restorer_ = std::move(r);
}

// Belongs before the first Apply, because entries are skipped only against a watermark already
// loaded. A failed load or a foreign log still leaves the store installed, so later marks are
// written to it under the new log_id. The lock is held across the load, for up to kStoreBudget.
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

// Decides between stalling and passing over. Refusals are tested first, so an error that is both a
// constraint violation and a database error is not retried forever. An error matching no kind and
// no phrase counts as a refusal.
bool FSM::IsStoreFailure(const Error& err) {
  if (err.Is(kErrUnknownCommandType) || err.Is(kErrRefused) || err.Is(db::kErrConstraint) ||
      err.Is(db::kErrRecordNotFound)) {
    return false;
  }
  if (err.Is(db::kErrDatabase) || err.Is(kErrDeadlineExceeded) || err.Is(kErrCanceled)) {
    return true;
  }
  std::string text = strings::ToLower(err.Message());
  return std::ranges::any_of(kStoreTroublePhrases, [&](std::string_view phrase) {
    return text.find(phrase) != std::string::npos;
  });
}

// Doubles from 250ms: failures 1 to 5 give 250ms, 500ms, 1s, 2s and 4s. The sixth reaches 8s and
// is cut to 5s, where the loop also stops doubling, so a large count cannot overflow.
std::chrono::nanoseconds FSM::RetryDelay(int failures) {
  std::chrono::nanoseconds delay = kFirstRetry;
  for (int i = 1; i < failures && delay < kLongestRetry; i++) delay *= 2;
  return std::min<std::chrono::nanoseconds>(delay, kLongestRetry);
}

// Records the id as well as looking it up. The set and the queue hold the same ids; the queue
// gives the order of eviction, and a hit does not renew an id's place in it.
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

// Returns 1, 2, 3 for the first failures of an index; the fourth returns 4 and drops the entry, so
// counting would start afresh. When the table outgrows its limit all other counts are forgotten,
// which only delays their reaching the threshold.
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

// A failed write is only logged: the next flush that is due writes a newer index, and until then a
// restart merely replays more. The store is copied out so that mu_ is not held during the write.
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

// Moves the watermark forward only, and in memory at once, but writes it at most every
// kFlushEvery. With entries settled at 0s, 1s and 2s, the first and third are written.
void FSM::MarkApplied(std::uint64_t index) {
  {
    std::shared_lock lock(mu_);
    if (!store_) return;
  }
  if (durable_index_.load() >= index) return;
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

// Unlike MarkApplied this may lower the watermark. If it stood at 500 and the restored snapshot is
// of 300, entries from 301 on must be applied again, so the write is also made at once.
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

// The watermark moves past the entry too, so it is not tried again after a restart once that mark
// is stored.
void FSM::PassOver(std::uint64_t index) {
  passed_over_.fetch_add(1);
  applied_index_.store(index);
  MarkApplied(index);
}

// Leaves the applied index and the watermark where they are, since the entry is not in the
// database. Only the first failure of a stall sets the start time and logs an error; repeats log a
// warning.
void FSM::Stall(std::uint64_t index, CommandType type, const Error& err) {
  NoteFailure(index, type, err);
  ++stall_attempts_;
  if (stalled_.exchange(true)) {
    logger_.Warn("raft FSM: the entry still cannot be stored here; trying it again",
                 {{"index", index},
                  {"type", type},
                  {"attempts", stall_attempts_},
                  {"retry_in", RetryDelay(stall_attempts_)},
                  {"err", err}});
    return;
  }
  {
    std::lock_guard lock(flush_mu_);
    stalled_at_ = clock_.Now();
  }
  logger_.Error(
      "raft FSM: the entry cannot be stored here; applying stalls at it until it can be stored, "
      "and later entries wait behind it",
      {{"index", index}, {"type", type}, {"err", err}});
}

void FSM::Resume(std::uint64_t index) {
  if (!stalled_.load()) return;
  logger_.Info("raft FSM: the entry stalled on is stored; applying goes on",
               {{"index", index}, {"attempts", stall_attempts_ + 1}});
  // The start time is cleared before the flag. A reader between the two steps finds an empty time,
  // which StalledSince reports as not stalled.
  stall_attempts_ = 0;
  {
    std::lock_guard lock(flush_mu_);
    stalled_at_ = {};
  }
  stalled_.store(false);
}

std::optional<Clock::TimePoint> FSM::StalledSince() const {
  if (!stalled_.load()) return std::nullopt;
  std::lock_guard lock(flush_mu_);
  if (stalled_at_ == Clock::TimePoint{}) return std::nullopt;
  return stalled_at_;
}

ApplyAttempt FSM::Attempt(std::uint64_t i, std::string_view data) {
  bool has_store;
  {
    std::shared_lock lock(mu_);
    has_store = store_ != nullptr;
  }
  auto watermark = durable_index_.load();
  auto cmd = DecodeCommand(data);
  // With a watermark of 100, entry 100 is skipped and 101 is applied. Zero means that nothing is
  // known to be stored.
  if (has_store && watermark != 0 && watermark >= i) {
    // Already in the database; its id is still remembered, so a retry of it later in the log is
    // recognised after a restart too.
    if (cmd && !cmd->ID.empty()) SeenBefore(cmd->ID);
    applied_index_.store(i);
    return {};
  }

  // The same bytes fail to decode on every node.
  if (!cmd) {
    logger_.Warn("raft FSM: failed to decode command; passed over",
                 {{"index", i}, {"err", cmd.error()}});
    NoteFailure(i, 0, cmd.error());
    Resume(i);
    PassOver(i);
    return {.Response = Wrap("decode command", cmd.error())};
  }

  if (!cmd->ID.empty() && Seen(cmd->ID)) {
    // A submit retried against a new leader after its first attempt reached the log.
    logger_.Info("raft FSM: command applied before under the same id; skipping the repeat",
                 {{"index", i}, {"type", cmd->Type}, {"id", cmd->ID}});
    Resume(i);
    applied_index_.store(i);
    MarkApplied(i);
    return {};
  }

  CommandApplier applier;
  {
    std::shared_lock lock(mu_);
    if (auto it = appliers_.find(cmd->Type); it != appliers_.end()) applier = it->second;
  }
  if (!applier) {
    logger_.Warn("raft FSM: unknown command type; passed over",
                 {{"index", i},
                  {"type", cmd->Type},
                  {"origin_cluster", cmd->OriginClusterID},
                  {"origin_node", cmd->OriginNodeID}});
    NoteFailure(i, cmd->Type, Error(kErrUnknownCommandType));
    Resume(i);
    PassOver(i);
    return {.Response = Error(kErrUnknownCommandType)};
  }

  // Runs without mu_, on a copy of the applier, so a slow one does not block Register. It may get
  // the same entry more than once, after a stall or a crash, and has to bear that.
  auto st = applier(i, *cmd);
  if (!st && IsStoreFailure(st.error())) {
    Stall(i, cmd->Type, st.error());
    return {.Stored = false, .Response = st.error()};
  }
  Resume(i);
  // Remembered only once the applier has settled the entry. Recorded any earlier, the next attempt
  // after a stall would take the entry for a repeat and skip a write that never happened.
  if (!cmd->ID.empty()) SeenBefore(cmd->ID);
  ApplyAttempt done;
  if (st) {
    applied_index_.store(i);
    MarkApplied(i);
  } else {
    // A refusal by the rules of the command's subsystem, given on every node alike.
    NoteFailure(i, cmd->Type, st.error());
    int n = CountFailure(i);
    logger_.Warn("raft FSM: applier refused the entry; passed over",
                 {{"index", i}, {"type", cmd->Type}, {"fails", n}, {"err", st.error()}});
    PassOver(i);
    // The fourth refusal at one index is answered without an error, the first three with it.
    if (n > kPoisonAfter) {
      logger_.Warn(
          "raft FSM: log index repeatedly failed to apply; answering it as applied (poison "
          "entry)",
          {{"index", i}, {"type", cmd->Type}, {"fails", n}, {"err", st.error()}});
    } else {
      done.Response = st.error();
    }
  }
  // Refused commands are published as well as applied ones; skipped, undecodable and unknown
  // entries return earlier and are not. The command is moved from here, so this has to stay last.
  events_.Push({i, std::move(*cmd)});
  return done;
}

// Blocks the caller, and with it the later entries, for as long as the store fails. An interrupted
// call returns the store's error with the entry still unapplied, to be taken up again from the
// log.
std::optional<Error> FSM::Apply(std::uint64_t i, std::string_view data) {
  for (int failures = 1;; failures++) {
    auto attempt = Attempt(i, data);
    if (attempt.Stored) return attempt.Response;
    {
      std::lock_guard lock(interrupt_mu_);
      if (interrupted_) return attempt.Response;
    }
    sleep_(RetryDelay(failures));
  }
}

void FSM::Interrupt() {
  {
    std::lock_guard lock(interrupt_mu_);
    interrupted_ = true;
  }
  interrupt_cv_.notify_all();
}

// The predicate is checked before waiting, so an Interrupt that came first is not missed.
void FSM::DefaultSleep(std::chrono::nanoseconds d) {
  std::unique_lock lock(interrupt_mu_);
  interrupt_cv_.wait_for(lock, d, [this] { return interrupted_; });
}

Result<std::string> FSM::Snapshot() {
  std::shared_ptr<Snapshotter> s;
  {
    std::shared_lock lock(mu_);
    s = snapshotter_;
  }
  // Without a store MarkApplied does not advance this index, so it stays where the last restore
  // put it.
  return s->Snapshot(durable_index_.load());
}

keldra::Status FSM::Restore(std::string data) {
  std::shared_ptr<Restorer> r;
  std::uint64_t local = 0;
  {
    std::shared_lock lock(mu_);
    r = restorer_;
    // Without a store the local index is given as 0, as there is no durable state to compare the
    // snapshot with.
    if (store_) local = durable_index_.load();
  }
  auto result = r->Restore(std::move(data), local);
  if (!result) return Fail(result.error());
  // Returning here leaves the watermark alone; setting it to the older snapshot's index would
  // replay entries the database already has.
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
