/*
 * Implements contexts as a tree of shared states, where cancelling one state cancels its
 * registered descendants. Each Context and its Canceler hold the same state; a parent holds its
 * children weakly, so it does not keep them alive. Cancellation is pushed down the tree and wakes
 * waiters, while a deadline is copied into the child at creation and compared with the steady
 * clock whenever someone asks or waits.
 */
#include "lib/base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace keldra {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;                       // guarded by mu
  std::optional<TimePoint> deadline;           // fixed at creation
  std::vector<std::weak_ptr<State>> children;  // guarded by mu
  std::size_t prune_at = 8;                    // guarded by mu

  // The first call wins and later ones return early. The children are moved out so that mu is
  // released before recursing: at most one state's lock is held at a time.
  void Cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (canceled) return;
      canceled = true;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto child = weak.lock()) child->Cancel();
    }
  }

  // Reads deadline without mu, which works because NewChild sets it before the state is shared.
  bool Expired() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }
};

namespace {

// Background has no state: it never ends, so children need not register with it.
std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<Context::TimePoint> deadline) {
  auto child = std::make_shared<Context::State>();
  child->deadline = deadline;
  if (!parent) return child;
  // The earlier deadline wins: a parent ending in 5s cuts a child asking for 10s to 5s. This is
  // why expiry needs no push from parent to child.
  if (parent->deadline && (!child->deadline || *parent->deadline < *child->deadline)) {
    child->deadline = parent->deadline;
  }
  bool parent_canceled;
  {
    // Checking the flag and registering under one lock closes the gap with Cancel: either the flag
    // is already seen here, or the child is in the list that Cancel takes.
    std::lock_guard lock(parent->mu);
    parent_canceled = parent->canceled;
    if (!parent_canceled) {
      // Long-lived parents collect many short-lived children: drop the dead ones now and then.
      if (parent->children.size() >= parent->prune_at) {
        std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
        // Doubling the threshold keeps the sweeps rare: with 20 live children left, the next one
        // comes at 40.
        parent->prune_at = std::max<std::size_t>(8, parent->children.size() * 2);
      }
      parent->children.push_back(child);
    }
  }
  // No lock is needed, since no other thread can see the child yet.
  if (parent_canceled) child->canceled = true;
  return child;
}

}  // namespace

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->canceled) return true;
  }
  return state_->Expired();
}

Status Context::Err() const {
  if (!state_) return Ok();
  {
    std::lock_guard lock(state_->mu);
    // Checked before the deadline, so a context that is both cancelled and past its deadline
    // reports cancellation.
    if (state_->canceled) return Fail(kErrCanceled);
  }
  if (state_->Expired()) return Fail(kErrDeadlineExceeded);
  return Ok();
}

std::optional<Context::TimePoint> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto deadline = Deadline();
  if (!deadline) return std::nullopt;
  return *deadline - std::chrono::steady_clock::now();
}

bool Context::WaitFor(std::chrono::nanoseconds duration) const {
  auto until = std::chrono::steady_clock::now() + duration;
  if (!state_) {
    // Nothing can end Background: this is a plain sleep, kept here so callers need not branch.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, until, [] { return false; });
    return false;
  }
  // When the deadline falls first, the wait is cut short and running out of time counts as the
  // context ending. With 2s left, WaitFor(5s) returns true after 2s, but WaitFor(1s) returns false
  // after 1s.
  bool by_deadline = state_->deadline && *state_->deadline <= until;
  if (by_deadline) until = *state_->deadline;
  std::unique_lock lock(state_->mu);
  // The predicate is tested before sleeping, so an earlier cancellation returns at once, and
  // spurious wakeups do not end the wait.
  if (state_->cv.wait_until(lock, until, [this] { return state_->canceled; })) return true;
  return by_deadline;
}

void Context::Wait() const {
  if (!state_) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(state_->mu);
  if (state_->deadline) {
    state_->cv.wait_until(lock, *state_->deadline, [this] { return state_->canceled; });
  } else {
    state_->cv.wait(lock, [this] { return state_->canceled; });
  }
}

Canceler& Canceler::operator=(Canceler&& other) noexcept {
  if (this != &other) {
    (*this)();
    // The context held until now is cancelled first, as its destructor would have done. The move
    // leaves other empty, so destroying it cancels nothing.
    state_ = std::move(other.state_);
  }
  return *this;
}

Canceler::~Canceler() { (*this)(); }

void Canceler::operator()() const {
  if (state_) state_->Cancel();
}

std::pair<Context, Canceler> WithCancel(const Context& parent) {
  auto state = NewChild(parent.state_, std::nullopt);
  return {Context(state), Canceler(state)};
}

std::pair<Context, Canceler> WithDeadline(const Context& parent, Context::TimePoint deadline) {
  auto state = NewChild(parent.state_, deadline);
  return {Context(state), Canceler(state)};
}

std::pair<Context, Canceler> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

}  // namespace keldra
