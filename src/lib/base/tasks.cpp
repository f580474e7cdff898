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

}  // namespace keldra
