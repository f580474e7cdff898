#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/log/logger.h"

namespace keldra::platform::logbuffer {

// The last lines the process logged, kept in memory for the logs endpoint. A byte sink: lines
// end at "\n", and an unterminated rest waits for the next write.
class Buffer {
 public:
  explicit Buffer(std::size_t max = 2000);

  // Takes the bytes whole; never fails.
  std::size_t Write(std::string_view bytes);
  // The stored lines, oldest first, joined by "\n" without a trailing one.
  std::string String() const;
  std::size_t Len() const;

 private:
  void Append(std::string line);

  mutable std::mutex mu_;
  std::vector<std::string> buf_;
  std::size_t max_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::string carry_;
};

// The one ring of the process.
Buffer& Default();

// Feeds a logger's formatted lines into a ring.
class Sink final : public log::Sink {
 public:
  explicit Sink(Buffer& buffer) : buffer_(buffer) {}
  void Write(log::Level, std::string_view line) override;

 private:
  Buffer& buffer_;
};

}  // namespace keldra::platform::logbuffer
