#include "platform/stream/keepalive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace keldra::platform::stream {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Comments written to a stream that no connection drains: the ticker's sends pile up here.
int Comments(http::EventStream& s) {
  bool closing = false;
  int n = 0;
  for (const auto& chunk : s.Take(closing)) {
    EXPECT_EQ(chunk.size(), 1u);
    if (!chunk.empty() && *chunk.front() == ": keepalive\n\n") ++n;
  }
  return n;
}

TEST(KeepAliveTicker, CommentsOnlyStreamsThatHaveBeenQuietForAWholeInterval) {
  KeepAliveTicker ticker(5ms);
  auto idle = std::make_shared<http::EventStream>();   // comments only
  auto quiet = std::make_shared<http::EventStream>();  // carries events, none yet
  auto busy = std::make_shared<http::EventStream>();   // an event just now at every look
  std::atomic<bool> busy_stops{false};
  const auto stopped_at = steady_clock::now();
  ticker.Add(idle);
  ticker.Add(quiet, [] { return steady_clock::time_point::min(); });
  ticker.Add(busy, [&] { return busy_stops ? stopped_at : steady_clock::now(); });

  int idle_n = 0, quiet_n = 0, busy_n = 0;
  for (int i = 0; i < 10000 && (idle_n < 3 || quiet_n < 3); ++i) {
    std::this_thread::sleep_for(1ms);
    idle_n += Comments(*idle);
    quiet_n += Comments(*quiet);
    busy_n += Comments(*busy);
  }
  EXPECT_GE(idle_n, 3);
  EXPECT_GE(quiet_n, 3);
  EXPECT_EQ(busy_n, 0) << "a stream that carries events needs no comments between them";

  // Once its events stop, it is quiet like any other.
  busy_stops = true;
  for (int i = 0; i < 10000 && busy_n < 2; ++i) {
    std::this_thread::sleep_for(1ms);
    busy_n += Comments(*busy);
  }
  EXPECT_GE(busy_n, 2);
}

}  // namespace
}  // namespace keldra::platform::stream
