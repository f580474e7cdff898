#include "platform/stream/keepalive.h"

#include <string>
#include <utility>
#include <vector>

namespace keldra::platform::stream {

namespace {

const http::EventStream::Chunk& KeepAliveComment() {
  static const http::EventStream::Chunk kComment = {
      std::make_shared<const std::string>(": keepalive\n\n")};
  return kComment;
}

}  // namespace

KeepAliveTicker::~KeepAliveTicker() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

KeepAliveTicker::ID KeepAliveTicker::Add(std::weak_ptr<http::EventStream> stream,
                                         LastEvent last_event) {
  std::lock_guard lock(mu_);
  ID id = next_id_++;
  entries_.emplace(id, Entry{std::move(stream), std::move(last_event),
                             std::chrono::steady_clock::now() + interval_});
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
  }
  cv_.notify_all();
  return id;
}

void KeepAliveTicker::Remove(ID id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

void KeepAliveTicker::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (entries_.empty()) {
      cv_.wait(lock, stop, [&] { return !entries_.empty(); });
      continue;
    }
    auto next = entries_.begin()->second.due;
    for (const auto& [id, e] : entries_) next = std::min(next, e.due);
    std::size_t count = entries_.size();
    // Woken early by a new stream (its first tick is due later than any other) or by stop.
    if (cv_.wait_until(lock, stop, next, [&] { return entries_.size() != count; })) continue;
    if (stop.stop_requested()) break;

    auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<http::EventStream>> due;
    for (auto& [id, e] : entries_) {
      if (e.due > now) continue;
      if (e.last_event) {
        // An event went out within the last interval: the stream is not quiet, and its next
        // comment falls due one interval after that event.
        const auto quiet_until = e.last_event() + interval_;
        if (quiet_until > now) {
          e.due = quiet_until;
          continue;
        }
      }
      e.due += interval_;
      // Ticks missed while the machine was suspended are not made up for.
      if (e.due <= now) e.due = now + interval_;
      if (auto s = e.stream.lock()) due.push_back(std::move(s));
    }
    lock.unlock();
    // A stream that has ended refuses the comment; its close removes it from here.
    for (const auto& s : due) s->Send(KeepAliveComment());
    due.clear();
    lock.lock();
  }
}

}  // namespace keldra::platform::stream
