#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "lib/http/request.h"

namespace keldra::platform::stream {

// Writes an event-stream comment on each registered stream once per interval, counted from when
// the stream was added, so that a stream carrying no events does not look dead to the browser
// or a proxy. One thread serves every stream, started with the first one.
class KeepAliveTicker {
 public:
  using ID = std::uint64_t;

  explicit KeepAliveTicker(std::chrono::nanoseconds interval) : interval_(interval) {}
  KeepAliveTicker(const KeepAliveTicker&) = delete;
  KeepAliveTicker& operator=(const KeepAliveTicker&) = delete;
  // Stops the ticks; the streams stay open.
  ~KeepAliveTicker();

  ID Add(std::weak_ptr<http::EventStream> stream);
  void Remove(ID id);

 private:
  struct Entry {
    std::weak_ptr<http::EventStream> stream;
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
