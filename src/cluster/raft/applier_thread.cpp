#include "cluster/raft/applier_thread.h"

namespace keldra::cluster::raft {

namespace {
constexpr std::size_t kKeptOutcomes = 4096;
}

ApplierThread::ApplierThread(FSM* fsm) : fsm_(fsm), thread_([this] { Run(); }) {}

ApplierThread::~ApplierThread() { Stop(); }

void ApplierThread::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ApplierThread::Apply(std::uint64_t index, std::string data) {
  {
    std::lock_guard lock(mu_);
    queue_.emplace_back(index, std::move(data));
    handed_ = index;
  }
  cv_.notify_all();
}

void ApplierThread::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || (!queue_.empty() && !held_); });
    if (queue_.empty()) return;
    auto [index, data] = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    auto response = fsm_->Apply(index, data);
    lock.lock();
    done_ = index;
    outcomes_[index] = std::move(response);
    while (outcomes_.size() > kKeptOutcomes) outcomes_.erase(outcomes_.begin());
    cv_.notify_all();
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
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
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
  if (!cv_.wait_until(lock, deadline, [&] { return done_ >= index || stopping_; })) {
    return Fail(kErrDeadlineExceeded);
  }
  if (done_ < index) return Fail(keldra::raft::kErrShutdown);
  auto it = outcomes_.find(index);
  if (it == outcomes_.end()) return std::optional<Error>();
  return it->second;
}

}  // namespace keldra::cluster::raft
