/*
 * Pins down line splitting, eviction and the path from a logger to the ring by reading back the
 * joined lines.
 */
#include "platform/logbuffer/buffer.h"

#include <gtest/gtest.h>

namespace keldra::platform::logbuffer {
namespace {

TEST(BufferTest, LinesEndAtNewlinesAndTheRestWaits) {
  Buffer b;
  b.Write("a\nb");
  // Completes the "b" carried over from the previous write.
  b.Write("c\n");
  EXPECT_EQ(b.String(), "a\nbc");
  b.Write("\n\n");
  EXPECT_EQ(b.Len(), 4u) << "two empty lines";
  b.Write("unterminated");
  // The two newlines at the end separate "bc" and two empty lines; the unterminated text does not
  // show yet.
  EXPECT_EQ(b.String(), "a\nbc\n\n");
  b.Write("x\r\n");
  EXPECT_EQ(b.String(), "a\nbc\n\n\nunterminatedx\r") << "nothing is trimmed";
  EXPECT_EQ(Buffer().String(), "");
}

TEST(BufferTest, KeepsTheNewestLinesOnceFull) {
  Buffer b(2000);
  for (int i = 1; i <= 2001; ++i) b.Write("line " + std::to_string(i) + "\n");
  EXPECT_EQ(b.Len(), 2000u);
  std::string all = b.String();
  EXPECT_TRUE(all.starts_with("line 2\n"));
  EXPECT_TRUE(all.ends_with("\nline 2001"));
}

TEST(BufferTest, LoggerLinesReachTheRing) {
  // Declared before the logger, so it outlives the sink that refers to it.
  Buffer ring(10);
  log::Options o;
  o.to_stderr = false;
  log::Logger logger(o);
  logger.AddSink(std::make_shared<Sink>(ring));
  logger.Info("Starting server", {{"address", ":8080"}});
  ASSERT_EQ(ring.Len(), 1u);
  EXPECT_NE(ring.String().find("INFO Starting server address=:8080"), std::string::npos);
}

}  // namespace
}  // namespace keldra::platform::logbuffer
