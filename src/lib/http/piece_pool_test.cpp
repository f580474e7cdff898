#include "lib/http/piece_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "lib/http/request.h"

namespace keldra::http {
namespace {

long PageFaultsOfThisThread() {
  struct rusage u {};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

// A long answer as the server makes one: pieces filled on one thread, sent as chunks and let go
// of on another (the I/O thread that wrote them). The next answer writes into the same buffers,
// whose pages are still there.
TEST(PiecePool, TheNextAnswerWritesIntoTheLastOnesPieces) {
  constexpr int kPieces = 12;
  PiecePool pool(16);
  std::vector<std::set<const char*>> buffers;
  long faulted = -1;
  std::thread([&] {
    auto answer = [&] {
      EventStream::Chunk chunk;
      std::set<const char*>& used = buffers.emplace_back();
      for (int i = 0; i < kPieces; ++i) {
        std::string piece = pool.Take();
        EXPECT_TRUE(piece.empty());
        EXPECT_EQ(piece.capacity(), kPieceCapacity);
        piece.append(kPieceCapacity, static_cast<char>('a' + i));
        used.insert(piece.data());
        chunk.push_back(pool.Share(std::move(piece)));
      }
      std::thread([written = std::move(chunk)]() mutable { written.clear(); }).join();
    };
    answer();
    const long before = PageFaultsOfThisThread();
    answer();
    faulted = PageFaultsOfThisThread() - before;
  }).join();
  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_EQ(buffers[0].size(), std::size_t{kPieces});
  EXPECT_EQ(buffers[1], buffers[0]);
  EXPECT_EQ(pool.Kept(), std::size_t{kPieces});
  const long pages = kPieces * static_cast<long>(kPieceCapacity / 4096);
  EXPECT_LT(faulted, pages / 8);
}

// Only pieces of the pool's own size are kept, and no more than it was told to keep: a piece
// that outgrew its room would hold more than a piece's memory for good, and a string of another
// size could not serve as a piece.
TEST(PiecePool, KeepsOnlyPiecesOfItsSizeUpToItsLimit) {
  constexpr std::size_t kRoom = 1000;
  struct Case {
    const char* name;
    std::function<std::string(PiecePool&)> make;
    bool kept;
  } cases[] = {
      {"a piece filled to its room",
       [](PiecePool& p) {
         std::string s = p.Take();
         s.append(kRoom, 'x');
         return s;
       },
       true},
      {"a piece that outgrew its room",
       [](PiecePool& p) {
         std::string s = p.Take();
         s.append(kRoom + 1, 'x');
         return s;
       },
       false},
      {"a smaller string", [](PiecePool&) { return std::string(100, 'x'); }, false},
      {"a larger string", [](PiecePool&) { return std::string(4 * kRoom, 'x'); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PiecePool pool(2, kRoom);
    pool.Give(c.make(pool));
    EXPECT_EQ(pool.Kept(), c.kept ? 1u : 0u);
    // Shared and let go of, the same.
    pool.Empty();
    pool.Share(c.make(pool)).reset();
    EXPECT_EQ(pool.Kept(), c.kept ? 1u : 0u);
    std::string next = pool.Take();
    EXPECT_TRUE(next.empty());
    EXPECT_EQ(next.capacity(), kRoom);
  }
  PiecePool pool(2, kRoom);
  std::vector<std::string> out;
  for (int i = 0; i < 3; ++i) out.push_back(pool.Take());
  for (std::string& piece : out) pool.Give(std::move(piece));
  EXPECT_EQ(pool.Kept(), 2u) << "the third is freed";
}

// Emptied after a burst, the pool holds nothing; a piece still being written then comes back when
// it is let go of, and one let go of after the pool is gone is simply freed.
TEST(PiecePool, EmptyFreesWhatIsKeptAndPiecesStillOutComeBackLater) {
  auto pool = std::make_unique<PiecePool>(8, 256);
  std::vector<std::shared_ptr<const std::string>> out;
  for (int i = 0; i < 6; ++i) out.push_back(pool->Share(pool->Take()));
  out.resize(2);
  EXPECT_EQ(pool->Kept(), 4u);
  pool->Empty();
  EXPECT_EQ(pool->Kept(), 0u);
  out.resize(1);
  EXPECT_EQ(pool->Kept(), 1u);
  pool.reset();
  out.clear();  // after its pool: freed, nothing else
}

// Pieces are taken on the threads that encode answers and come back on the I/O threads: no piece
// is ever handed to two holders at once, and the pool never keeps more than its limit.
TEST(PiecePool, ThreadsTakingAndGivingBackNeverShareAPiece) {
  constexpr int kMakers = 4;
  constexpr int kRounds = 2000;
  PiecePool pool(6, 512);
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::shared_ptr<const std::string>> sent;  // guarded by mu
  std::set<const char*> live;                           // guarded by mu
  int makers_left = kMakers;                            // guarded by mu
  int shared_twice = 0;                                 // guarded by mu
  std::vector<std::thread> threads;
  for (int m = 0; m < kMakers; ++m) {
    threads.emplace_back([&, m] {
      for (int r = 0; r < kRounds; ++r) {
        std::string piece = pool.Take();
        piece.append(100, static_cast<char>('a' + m));
        std::lock_guard lock(mu);
        if (!live.insert(piece.data()).second) ++shared_twice;
        sent.push_back(pool.Share(std::move(piece)));
        ready.notify_one();
      }
      std::lock_guard lock(mu);
      --makers_left;
      ready.notify_all();
    });
  }
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      for (;;) {
        std::shared_ptr<const std::string> piece;
        {
          std::unique_lock lock(mu);
          ready.wait(lock, [&] { return !sent.empty() || makers_left == 0; });
          if (sent.empty()) return;
          piece = std::move(sent.front());
          sent.pop_front();
          EXPECT_EQ(piece->find_first_not_of((*piece)[0]), std::string::npos);
          live.erase(piece->data());
        }
        piece.reset();  // back to the pool, outside the lock
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(shared_twice, 0);
  EXPECT_LE(pool.Kept(), 6u);
  EXPECT_GT(pool.Kept(), 0u);
}

}  // namespace
}  // namespace keldra::http
