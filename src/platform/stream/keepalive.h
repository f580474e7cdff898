#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "lib/http/request.h"

namespace keldra::platform::stream {

// Writes an event-stream comment on each registered stream that has carried nothing for a whole
// interval, counted from when the stream was added, its last event or its last comment, so that
// a quiet stream does not look dead to the browser or a proxy, while a busy one carries no
// comments at all. One thread serves every stream, started with the first one.
class KeepAliveTicker {
 public:
  using ID = std::uint64_t;
  // When the stream last carried an event (a time before any interval when it has carried none).
  // Read by the ticker's thread while the stream's own thread records events: it must be cheap
  // and never block.
  using LastEvent = std::function<std::chrono::steady_clock::time_point()>;

  explicit KeepAliveTicker(std::chrono::nanoseconds interval) : interval_(interval) {}
  KeepAliveTicker(const KeepAliveTicker&) = delete;
  KeepAliveTicker& operator=(const KeepAliveTicker&) = delete;
  // Stops the ticks; the streams stay open.
  ~KeepAliveTicker();

  // A stream without last_event carries comments only, and gets one every interval.
  ID Add(std::weak_ptr<http::EventStream> stream, LastEvent last_event = {});
  void Remove(ID id);

 private:
  struct Entry {
    std::weak_ptr<http::EventStream> stream;
    LastEvent last_event;
    std::chrono::steady_clock::time_point due;
  };

  void Run(std::stop_token stop);

  const std::chrono::nanoseconds interval_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<ID, Entry> entries_;
  ID next_id_ = 1;
  // Last, so that it stops before the members it reads go away.
  std::jthread thread_;
};

}  // namespace keldra::platform::stream
