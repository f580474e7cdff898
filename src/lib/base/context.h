#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "lib/base/result.h"

namespace keldra {

inline const Sentinel kErrCanceled{"context canceled"};
inline const Sentinel kErrDeadlineExceeded{"context deadline exceeded"};

class Canceler;

// Carries cancellation and an optional deadline across calls and threads. Copies share state.
// A child context ends when its parent ends, when it is cancelled, or at its deadline; deadlines
// are observed by Done/Err and by the Wait functions, without a timer thread.
class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The root context: never cancelled, no deadline.
  static Context Background();

  bool Done() const;
  // kErrCanceled or kErrDeadlineExceeded once Done, else success.
  Status Err() const;
  std::optional<TimePoint> Deadline() const;
  // Time left before the deadline (a zero or negative value once passed), if there is one.
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // Sleeps until the context ends or the duration has passed; returns true when it ended.
  // This is how background loops wait between rounds.
  bool WaitFor(std::chrono::nanoseconds duration) const;
  // Blocks until the context ends (forever for Background).
  void Wait() const;

  struct State;

 private:
  friend std::pair<Context, Canceler> WithCancel(const Context& parent);
  friend std::pair<Context, Canceler> WithDeadline(const Context& parent, TimePoint deadline);
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// Cancels its context when called or when destroyed, whichever comes first.
class Canceler {
 public:
  Canceler() = default;
  Canceler(Canceler&&) noexcept = default;
  Canceler& operator=(Canceler&& other) noexcept;
  Canceler(const Canceler&) = delete;
  Canceler& operator=(const Canceler&) = delete;
  ~Canceler();

  void operator()() const;
  void Cancel() const { (*this)(); }

 private:
  friend std::pair<Context, Canceler> WithCancel(const Context& parent);
  friend std::pair<Context, Canceler> WithDeadline(const Context& parent, Context::TimePoint);
  explicit Canceler(std::shared_ptr<Context::State> state) : state_(std::move(state)) {}

  std::shared_ptr<Context::State> state_;
};

std::pair<Context, Canceler> WithCancel(const Context& parent);
std::pair<Context, Canceler> WithDeadline(const Context& parent, Context::TimePoint deadline);
std::pair<Context, Canceler> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace keldra
