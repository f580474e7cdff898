/*
 * Splits incoming bytes into lines and keeps the newest in a fixed ring. A write finishes the
 * carried piece at its first newline, stores each complete line and carries the new rest; readers
 * start at the oldest slot. One mutex guards both ring and carry.
 */
#include "platform/logbuffer/buffer.h"

namespace keldra::platform::logbuffer {

Buffer::Buffer(std::size_t max) : buf_(max), max_(max) {}

// Write calls this with mu_ held. When full, with max_ 3 and head_ 2, slot 2 is overwritten and
// head_ wraps to 0.
void Buffer::Append(std::string line) {
  if (size_ < max_) {
    buf_[(head_ + size_) % max_] = std::move(line);
    ++size_;
  } else {
    buf_[head_] = std::move(line);
    head_ = (head_ + 1) % max_;
  }
}

std::size_t Buffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) break;
    std::string line = std::move(carry_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    carry_.clear();
    line.append(bytes.substr(start, nl - start));
    Append(std::move(line));
    start = nl + 1;
  }
  carry_.append(bytes.substr(start));
  return bytes.size();
}

std::string Buffer::String() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (std::size_t i = 0; i < size_; ++i) {
    if (i > 0) out.push_back('\n');
    out.append(buf_[(head_ + i) % max_]);
  }
  return out;
}

std::size_t Buffer::Len() const {
  std::lock_guard lock(mu_);
  return size_;
}

Buffer& Default() {
  static Buffer ring(2000);
  return ring;
}

void Sink::Write(log::Level, std::string_view line) {
  std::string with_newline;
  with_newline.reserve(line.size() + 1);
  // Without the newline the line would wait in carry_ and merge with the next.
  with_newline.append(line).push_back('\n');
  buffer_.Write(with_newline);
}

}  // namespace keldra::platform::logbuffer
