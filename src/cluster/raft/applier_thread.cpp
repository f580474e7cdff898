#include "cluster/raft/applier_thread.h"

namespace keldra::cluster::raft {

namespace {
constexpr std::size_t kKeptOutcomes = 4096;
// Failed attempts in a row at the first queued entry after which a submitter waiting for it (or a
// later one) stops waiting: one failure may be a passing lock, two are an outage.
constexpr int kStalledAfter = 2;
}  // namespace

ApplierThread::ApplierThread(FSM* fsm) : fsm_(fsm), thread_([this] { Run(); }) {}

ApplierThread::~ApplierThread() { Stop(); }

void ApplierThread::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [index, waiter] : waiters_) waiter->notify_one();
  }
  cv_.notify_all();
  thread_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ApplierThread::Apply(std::uint64_t index, std::string data, bool caller_waits) {
  bool wake_thread;
  {
    std::lock_guard lock(mu_);
    queue_.push_back({index, std::move(data), caller_waits});
    handed_ = index;
    wake_thread = ThreadMayApply();
    // A submitter already waiting for a later entry may apply this one.
    if (caller_waits) HandOn();
  }
  if (wake_thread) thread_cv_.notify_one();
}

void ApplierThread::HandOn() {
  if (applying_ || held_ || queue_.empty() || !queue_.front().caller_waits) return;
  auto next = waiters_.lower_bound(queue_.front().index);
  if (next != waiters_.end()) next->second->notify_one();
}

bool ApplierThread::ThreadMayApply() const {
  // An entry that could not be stored is retried by Run once its pause is over.
  if (queue_.empty() || applying_ || store_failures_ > 0) return false;
  // Stopping drains the queue, whoever was to apply it.
  if (stopping_) return true;
  if (held_) return false;
  const Queued& first = queue_.front();
  return !first.caller_waits || first.index <= orphaned_;
}

void ApplierThread::ApplyFirst(std::unique_lock<std::mutex>& lock) {
  Queued entry = std::move(queue_.front());
  queue_.pop_front();
  applying_ = true;
  lock.unlock();
  auto attempt = fsm_->Attempt(entry.index, entry.data);
  lock.lock();
  applying_ = false;
  if (!attempt.Stored) {
    // Its submitter goes on waiting, but the retries are this thread's: they may outlast any
    // submitter's deadline.
    entry.caller_waits = false;
    queue_.push_front(std::move(entry));
    ++store_failures_;
    retry_at_ = std::chrono::steady_clock::now() + FSM::RetryDelay(store_failures_);
    thread_cv_.notify_one();
    if (store_failures_ >= kStalledAfter) {
      for (auto& [index, waiter] : waiters_) waiter->notify_one();
    }
    return;
  }
  store_failures_ = 0;
  done_ = entry.index;
  outcomes_[entry.index] = std::move(attempt.Response);
  while (outcomes_.size() > kKeptOutcomes) outcomes_.erase(outcomes_.begin());
  for (auto it = waiters_.begin(); it != waiters_.end() && it->first <= done_; ++it) {
    it->second->notify_one();
  }
  cv_.notify_all();
  if (ThreadMayApply()) thread_cv_.notify_one();
}

void ApplierThread::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    if (store_failures_ > 0) {
      // Stopping gives up on the entry: the watermark stays below it, so the next start applies
      // it and everything after it again.
      if (thread_cv_.wait_until(lock, retry_at_, [&] { return stopping_; })) return;
      ApplyFirst(lock);
      continue;
    }
    if (!ThreadMayApply()) HandOn();
    thread_cv_.wait(lock, [&] {
      return ThreadMayApply() || store_failures_ > 0 || (stopping_ && queue_.empty());
    });
    if (store_failures_ > 0) continue;
    if (!ThreadMayApply()) return;
    ApplyFirst(lock);
  }
}

keldra::Status ApplierThread::PrepareSnapshot() {
  std::lock_guard lock(mu_);
  if (done_ != handed_ || !queue_.empty()) {
    return Failf("raft: applier is behind (applied {} of {})", done_, handed_);
  }
  held_ = true;
  return Ok();
}

Result<std::string> ApplierThread::Snapshot() {
  auto dump = fsm_->Snapshot();
  Release();
  return dump;
}

void ApplierThread::FinishSnapshot() { Release(); }

void ApplierThread::Release() {
  bool wake_thread;
  {
    std::lock_guard lock(mu_);
    held_ = false;
    wake_thread = ThreadMayApply();
    HandOn();
  }
  cv_.notify_all();
  if (wake_thread) thread_cv_.notify_one();
}

keldra::Status ApplierThread::Restore(std::string data) {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_ || (!held_ && queue_.empty() && done_ == handed_); });
  }
  return fsm_->Restore(std::move(data));
}

bool ApplierThread::CaughtUp() {
  std::lock_guard lock(mu_);
  return queue_.empty() && done_ == handed_;
}

Result<std::optional<Error>> ApplierThread::Wait(std::uint64_t index,
                                                 std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  std::condition_variable mine;
  const auto me = waiters_.emplace(index, &mine);
  bool late = false, stalled = false;
  while (done_ < index && !stopping_) {
    // The database refused the entry in front twice in a row: the submitter is answered now, not
    // at the next retry, which may be a minute away. The entry is committed either way, and is
    // applied once the database takes it.
    if (store_failures_ >= kStalledAfter && !queue_.empty() && queue_.front().index <= index) {
      stalled = true;
    }
    if (!applying_ && !held_ && !queue_.empty() && queue_.front().caller_waits &&
        queue_.front().index <= index) {
      ApplyFirst(lock);
      continue;
    }
    if (stalled || (mine.wait_until(lock, deadline) == std::cv_status::timeout && done_ < index)) {
      // Nobody else is coming for the entries left to this submitter.
      orphaned_ = std::max(orphaned_, index);
      if (ThreadMayApply()) thread_cv_.notify_one();
      late = true;
      break;
    }
  }
  waiters_.erase(me);
  // What this submitter leaves may be another's to apply.
  HandOn();
  if (stalled) return Fail(kErrApplyStalled);
  if (late) return Fail(kErrDeadlineExceeded);
  if (done_ < index) return Fail(keldra::raft::kErrShutdown);
  auto it = outcomes_.find(index);
  if (it == outcomes_.end()) return std::optional<Error>();
  return it->second;
}

}  // namespace keldra::cluster::raft
