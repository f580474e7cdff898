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

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::function<void()> fn) {
  auto task = std::make_unique<Task>();
  Task* raw = task.get();
  std::list<std::unique_ptr<Task>> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if ((*it)->done.load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    tasks_.push_back(std::move(task));
    raw->thread = std::jthread([raw, fn = std::move(fn)] {
      fn();
      raw->done.store(true);
    });
  }
  // Joined outside the lock: a finished task has at most its last instructions left.
}

void TaskGroup::Wait() {
  std::list<std::unique_ptr<Task>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  all.clear();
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
