#include "lib/base/tasks.h"

#include <algorithm>

namespace keldra {

void Event::Fire() {
  std::lock_guard lock(mu_);
  if (fired_) return;
  fired_ = true;
  for (const Canceler* wake : waiters_) (*wake)();
  waiters_.clear();
}

bool Event::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool Event::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (fired_) return true;
  if (ctx.Done()) return false;
  // A child of the caller's context ends with it; Fire ends it too, so one wait covers both.
  auto [child, wake] = WithCancel(ctx);
  waiters_.push_back(&wake);
  lock.unlock();
  child.Wait();
  lock.lock();
  std::erase(waiters_, &wake);
  return fired_;
}

bool Gate::TryEnterLocked() {
  if (inside_ < limit_ && waiters_.empty()) {
    ++inside_;
    return true;
  }
  return false;
}

bool Gate::TryEnter() {
  std::lock_guard lock(mu_);
  return TryEnterLocked();
}

bool Gate::Enter(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (TryEnterLocked()) return true;
  if (ctx.Done()) return false;
  auto [child, wake] = WithCancel(ctx);
  Waiter self{.wake = &wake};
  waiters_.push_back(&self);
  lock.unlock();
  child.Wait();
  lock.lock();
  // A place handed over counts even when the context ended at the same moment: Leave counted
  // on this waiter taking it.
  if (self.admitted) return true;
  std::erase(waiters_, &self);
  return false;
}

void Gate::Leave() {
  std::lock_guard lock(mu_);
  if (waiters_.empty()) {
    --inside_;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->admitted = true;
  (*next->wake)();
}

std::shared_ptr<void> BurstCounter::Hold() {
  ++in_flight_;
  return std::shared_ptr<void>(nullptr, [this](void*) {
    if (--in_flight_ == 0 && drained_) drained_();
  });
}

TaskGroup::~TaskGroup() {
  std::list<std::unique_ptr<Worker>> all;
  {
    std::unique_lock lock(mu_);
    all_done_.wait(lock, [&] { return busy_ == 0; });
    stopping_ = true;
    for (Worker* w : parked_) w->wake.notify_one();
    parked_.clear();
    all.swap(workers_);
  }
  for (auto& w : all) w->thread.join();
}

void TaskGroup::Go(std::function<void()> fn) {
  std::list<std::unique_ptr<Worker>> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if ((*it)->exited) ended.splice(ended.end(), workers_, it);
      it = next;
    }
    ++busy_;
    if (!parked_.empty()) {
      Worker* w = parked_.back();
      parked_.pop_back();
      w->job = std::move(fn);
      w->wake.notify_one();
    } else if (max_threads_ != 0 && workers_.size() >= max_threads_) {
      // Every thread left in workers_ is alive (the ended ones were taken out above) and busy.
      queued_.push_back(std::move(fn));
    } else {
      auto w = std::make_unique<Worker>();
      w->job = std::move(fn);
      Worker* raw = w.get();
      workers_.push_back(std::move(w));
      raw->thread = std::thread([this, raw] { Run(raw); });
    }
  }
  // Joined outside the lock: an ended worker has at most its last instructions left.
  for (auto& w : ended) w->thread.join();
}

void TaskGroup::Run(Worker* self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!self->job) {
      bool woken = self->wake.wait_for(lock, linger_, [&] { return self->job || stopping_; });
      if (!self->job) {
        // Parked too long, or the group is going away: leave; whoever comes next joins us.
        std::erase(parked_, self);
        self->exited = true;
        return;
      }
      (void)woken;
    }
    std::function<void()> job = std::move(self->job);
    self->job = nullptr;
    lock.unlock();
    job();
    job = nullptr;  // what the task captured goes before the group counts it as ended
    lock.lock();
    if (--busy_ == 0) all_done_.notify_all();
    if (!queued_.empty()) {
      self->job = std::move(queued_.front());
      queued_.pop_front();
      continue;
    }
    parked_.push_back(self);
  }
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  all_done_.wait(lock, [&] { return busy_ == 0; });
}

std::size_t TaskGroup::Threads() const {
  std::lock_guard lock(mu_);
  std::size_t alive = 0;
  for (const auto& w : workers_) alive += w->exited ? 0 : 1;
  return alive;
}

void TickLoop::Start(std::chrono::nanoseconds period, bool run_at_once,
                     std::function<void(const Context&)> cycle) {
  thread_ =
      std::jthread([this, period, run_at_once, cycle = std::move(cycle)](std::stop_token stop) {
        auto [ctx, cancel] = WithCancel(Context::Background());
        // A stop ends the work in flight too: the cycle's calls see the cancellation.
        std::stop_callback on_stop(stop, [&cancel] { cancel(); });
        if (run_at_once) cycle(ctx);
        while (!stop.stop_requested()) {
          {
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, stop, period, [this] { return requested_; });
            if (stop.stop_requested()) return;
            requested_ = false;
          }
          cycle(ctx);
        }
      });
}

void TickLoop::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void TickLoop::Trigger() {
  {
    std::lock_guard lock(mu_);
    requested_ = true;
  }
  cv_.notify_one();
}

}  // namespace keldra
