#include "platform/runtimetune/runtimetune.h"
#include "platform/runtimetune/release.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace keldra::platform::runtimetune {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicRelease, ReleasesOnEveryTickUntilTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> releases{0};
  std::jthread loop = StartPeriodicRelease(ctx, 1ms, [&] { ++releases; });
  while (releases < 3) std::this_thread::sleep_for(1ms);
  cancel();
  loop.join();
  const int after = releases;
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(releases, after) << "nothing runs once the context has ended";
}

TEST(PeriodicRelease, ANonPositivePeriodMeansTheDefault) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> releases{0};
  std::jthread loop = StartPeriodicRelease(ctx, 0s, [&] { ++releases; });
  std::this_thread::sleep_for(20ms);
  cancel();
  loop.join();
  EXPECT_EQ(releases, 0);  // the first tick would come after 120 s
}

TEST(PeriodicRelease, TheFirstReleaseMayComeSoonerThanAPeriod) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> releases{0};
  std::jthread loop = StartPeriodicRelease(
      ctx, 1h, [&] { ++releases; }, 1ms);
  while (releases < 1) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(releases, 1) << "then one a period";
  cancel();
}

// Only read-only private mappings of the named files without pages of their own may be dropped:
// a written (relocated) page would come back as the file's bytes.
TEST(DroppableLibraryPages, TakesReadOnlyMappingsOfTheNamedLibrariesThatHoldNoOwnPages) {
  const std::string smaps =
      "7f0000000000-7f00000c5000 r--p 00000000 fe:01 123 /usr/lib/x86_64-linux-gnu/libcrypto.so.3\n"
      "Size:                788 kB\n"
      "Rss:                 788 kB\n"
      "Anonymous:             0 kB\n"
      "VmFlags: rd mr mw me sd\n"
      "7f00000c5000-7f0000342000 r-xp 000c5000 fe:01 123 /usr/lib/x86_64-linux-gnu/libcrypto.so.3\n"
      "Rss:                2544 kB\n"
      "Anonymous:             0 kB\n"
      "7f0000420000-7f0000482000 r--p 00420000 fe:01 123 /usr/lib/x86_64-linux-gnu/libcrypto.so.3\n"
      "Rss:                 392 kB\n"
      "Anonymous:           392 kB\n"
      "7f0000482000-7f0000485000 rw-p 00482000 fe:01 123 /usr/lib/x86_64-linux-gnu/libcrypto.so.3\n"
      "Anonymous:             0 kB\n"
      "7f0000500000-7f0000600000 r-xp 00000000 fe:01 124 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "Anonymous:             0 kB\n"
      "7f0000600000-7f0000700000 r--s 00000000 fe:01 125 /usr/lib/libssl.so.3\n"
      "Anonymous:             0 kB\n"
      "7f0000700000-7f0000710000 r--p 00000000 00:00 0 \n"
      "Anonymous:             0 kB\n"
      "7f0000800000-7f0000900000 r-xp 00000000 fe:01 126 /opt/my libssl.so.3 dir/libssl.so.3\n"
      "Anonymous:             0 kB\n";
  const std::string_view libs[] = {"libcrypto.so", "libssl.so"};
  auto got = DroppableLibraryPages(smaps, libs);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].start, 0x7f0000000000u);
  EXPECT_EQ(got[0].end, 0x7f00000c5000u);
  EXPECT_EQ(got[1].start, 0x7f00000c5000u);
  EXPECT_EQ(got[2].start, 0x7f0000800000u);
  EXPECT_TRUE(DroppableLibraryPages(smaps, {}).empty());
}

// A relocated table whose written pages are swapped out shows no anonymous memory but swap:
// dropping it would read the file's unrelocated content back, so it is kept.
TEST(DroppableLibraryPages, KeepsAMappingWhoseOwnPagesAreSwappedOut) {
  const std::string head =
      "7f0000420000-7f0000482000 r--p 00420000 fe:01 123 /usr/lib/libcrypto.so.3\n"
      "Rss:                   0 kB\n"
      "Anonymous:             0 kB\n"
      "LazyFree:              0 kB\n";
  const std::string_view libs[] = {"libcrypto.so"};
  EXPECT_TRUE(
      DroppableLibraryPages(head + "Swap:                392 kB\nSwapPss: 392 kB\n", libs).empty());
  EXPECT_TRUE(DroppableCodePages(head + "Swap:                392 kB\n", "").empty());
  EXPECT_EQ(
      DroppableLibraryPages(head + "Swap:                  0 kB\nSwapPss: 0 kB\n", libs).size(),
      1u);
}

// The executable and every shared library qualify, by file name; other files mapped privately
// (locale data, databases) and the mappings already excluded above do not.
TEST(DroppableCodePages, PicksTheExecutableAndSharedLibraries) {
  const struct {
    std::string path;
    bool picked;
  } cases[] = {
      {"/usr/lib/x86_64-linux-gnu/libc.so.6", true},
      {"/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", true},
      {"/opt/lib/libplugin.so", true},
      {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3", true},
      {"/usr/local/bin/keldra", true},
      {"/usr/local/bin/keldra (deleted)", true},
      {"/usr/local/bin/keldra-other", false},
      {"/usr/lib/locale/locale-archive", false},
      {"/var/lib/keldra/keldra.db", false},
      {"/run/app.sock", false},
      {"/data/x.so-data", false},
  };
  for (const auto& c : cases) {
    const std::string private_ro =
        "7f0000000000-7f0000010000 r--p 00000000 fe:01 9 " + c.path + "\nAnonymous:  0 kB\n";
    const std::string executable =
        c.path.ends_with(" (deleted)") ? c.path : "/usr/local/bin/keldra";
    EXPECT_EQ(DroppableCodePages(private_ro, executable).size(), c.picked ? 1u : 0u) << c.path;
    // Written pages (relocations), writable or shared mappings are never dropped.
    for (std::string_view head :
         {"7f0000000000-7f0000010000 r--p", "7f0000000000-7f0000010000 rw-p",
          "7f0000000000-7f0000010000 r--s"}) {
      std::string anon = head == std::string_view("7f0000000000-7f0000010000 r--p") ? "64" : "0";
      const std::string other =
          std::string(head) + " 00000000 fe:01 9 " + c.path + "\nAnonymous:  " + anon + " kB\n";
      EXPECT_TRUE(DroppableCodePages(other, "/usr/local/bin/keldra").empty()) << head << c.path;
    }
  }
}

// This test program's code mapping: its range, and its resident kB from smaps (-1: none).
struct OwnCode {
  std::uintptr_t start = 0, end = 0;
  long ResidentKB() {
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return -1;
    const std::string self(exe, static_cast<std::size_t>(n));
    std::ifstream in("/proc/self/smaps");
    std::string line;
    bool in_code = false;
    while (std::getline(in, line)) {
      if (line.find(" r-xp ") != std::string::npos) {
        in_code = line.ends_with(self);
        if (in_code) {
          start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
          end = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
        }
      } else if (in_code && line.starts_with("Rss:")) {
        return std::stol(line.substr(4));
      }
    }
    return -1;
  }
  long SizeKB() const { return static_cast<long>((end - start) / 1024); }
  // Makes every page of it resident.
  void Touch() const {
    long sum = 0;
    for (std::uintptr_t p = start; p < end; p += 4096) sum += *reinterpret_cast<const char*>(p);
    (void)sum;
  }
};

// This test program's own code, made resident whole, leaves the resident set; what runs
// afterwards comes back as it is touched.
TEST(ReleaseCodePages, DropsTheExecutablesCodePages) {
  OwnCode code;
  ASSERT_GE(code.ResidentKB(), 0) << "no code mapping of this program";
  code.Touch();
  ASSERT_GT(code.ResidentKB(), code.SizeKB() * 9 / 10) << "the whole code was touched";
  EXPECT_GE(ReleaseCodePages(), code.end - code.start);
  // Reading smaps runs code of this program again, and the kernel maps 64 KiB around each page
  // it faults in, so in a small program much of it is back at once; none of it stays otherwise.
  EXPECT_LT(code.ResidentKB(), code.SizeKB()) << "of " << code.SizeKB() << " kB";
}

// The code pages go on the first two ticks (start-up and what runs once after it), then only
// when a burst has left more file-backed memory resident than the idle server holds by itself.
TEST(CodePageRelease, DropsAfterStartUpAndAfterBurstsOnly) {
  constexpr std::size_t kMiB = 1 << 20;
  struct Tick {
    std::size_t resident;
    bool dropped;
  };
  const std::vector<Tick> ticks = {
      {30 * kMiB, true},   // start-up
      {20 * kMiB, true},   // the first update check and certificate pass
      {9 * kMiB, false},   // the idle server's own code is back: measured
      {10 * kMiB, false},  // it grows a little: kept
      {9 * kMiB, false},
      {12 * kMiB, true},   // a burst ran code the idle server does not
      {14 * kMiB, false},  // measured again, the idle code back after the drop
      {15 * kMiB, false},
      {16 * kMiB, true},
  };
  std::size_t resident = 0;
  int drops = 0;
  CodePageRelease release([&] { return resident; }, [&] { ++drops; });
  int expected = 0;
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    resident = ticks[i].resident;
    EXPECT_EQ(release.Tick(), ticks[i].dropped) << "tick " << i + 1;
    expected += ticks[i].dropped ? 1 : 0;
    EXPECT_EQ(drops, expected) << "tick " << i + 1;
  }
}

// The measure is this process's own: its code is file-backed and resident once run.
TEST(CodePageRelease, FileResidentMemoryCountsThisProgramsCode) {
  OwnCode code;
  ASSERT_GE(code.ResidentKB(), 0);
  code.Touch();
  EXPECT_GE(FileResidentBytes(), (code.end - code.start) * 9 / 10);
}

// A file mapped as a library is: its pages leave the resident set and read back unchanged.
TEST(ReleaseLibraryPages, DropsTheResidentPagesAndTheContentReadsBackTheSame) {
  keldra::testing::TempDir dir;
  const std::string path = dir.Path() + "/libkeldra-release-test.so";
  const std::size_t size = 1 << 20;
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  std::ofstream(path, std::ios::binary) << content;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto* map = static_cast<const char*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  auto resident = [&] {
    std::vector<unsigned char> pages(size / 4096);
    ::mincore(const_cast<char*>(map), size, pages.data());
    return std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return p & 1; });
  };
  long sum = 0;
  for (std::size_t i = 0; i < size; i += 4096) sum += map[i];
  (void)sum;
  const std::string_view libs[] = {"libkeldra-release-test.so"};
  EXPECT_EQ(ReleaseLibraryPages(libs), size);
  // mincore reports the page cache; the process's own share is what smaps counts.
  std::ifstream in("/proc/self/smaps");
  std::string smaps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = smaps.find("libkeldra-release-test.so");
  ASSERT_NE(at, std::string::npos);
  std::size_t rss = smaps.find("\nRss:", at);
  EXPECT_EQ(std::stol(smaps.substr(rss + 6)), 0) << "no page of it is resident in this process";
  EXPECT_GT(resident(), 0) << "the file's pages are still in the page cache";
  EXPECT_EQ(std::string_view(map, size), content);
  ::munmap(const_cast<char*>(map), size);
}

// A library opened while code pages are dropped again and again (libcurl maps some thirty
// libraries) keeps its relocations: it answers a call through its relocated tables. Like the
// server, the test never closes a library it opened.
TEST(ReleaseCodePages, ALibraryOpenedMeanwhileKeepsItsRelocations) {
  std::atomic<bool> done{false};
  std::jthread releaser([&] {
    while (!done) ReleaseCodePages();
  });
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  done = true;
  if (lib == nullptr) GTEST_SKIP() << "libcurl.so.4 is not installed";
  auto version = reinterpret_cast<const char* (*)()>(::dlsym(lib, "curl_version"));
  ASSERT_NE(version, nullptr);
  EXPECT_TRUE(std::string_view(version()).starts_with("libcurl/"));
}

// Libraries closed and opened again while the drop runs: a closed one's place may be taken by the
// next, whose relocations must survive.
TEST(ReleaseCodePages, LibrariesClosedAndOpenedMeanwhileKeepTheirRelocations) {
  std::atomic<bool> done{false};
  std::jthread releaser([&] {
    while (!done) ReleaseCodePages();
  });
  for (int round = 0; round < 30; ++round) {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      done = true;
      GTEST_SKIP() << "libcurl.so.4 is not installed";
    }
    auto version = reinterpret_cast<const char* (*)()>(::dlsym(lib, "curl_version"));
    ASSERT_NE(version, nullptr);
    EXPECT_TRUE(std::string_view(version()).starts_with("libcurl/"));
    ::dlclose(lib);
  }
  done = true;
}

// After a big block was freed, glibc would serve the next big ones from its heaps and keep them;
// once tuned, each big block still gets pages of its own, which go back when it is freed.
TEST(TuneAllocator, BigBlocksKeepPagesOfTheirOwnAfterABigFree) {
  TuneAllocator();
  auto allocate = [](std::size_t n) {
    void* volatile p = std::malloc(n);
    std::memset(p, 1, n);
    return p;
  };
  std::free(allocate(8 << 20));
  void* block = allocate(1 << 20);
  EXPECT_GE(mallinfo2().hblkhd, std::size_t{1} << 20) << "the block has pages of its own";
  std::free(block);
  EXPECT_EQ(mallinfo2().hblkhd, 0u) << "and they are gone once it is freed";
}

// The heaps the allocator has made so far, as malloc_info lists them.
std::size_t AllocatorHeaps() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) return 0;
  ::malloc_info(0, out);
  std::fclose(out);
  std::size_t heaps = 0;
  for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos;) {
    rest.remove_prefix(rest.find("<heap nr=") + 1);
    ++heaps;
  }
  std::free(text);
  return heaps;
}

TEST(TuneAllocator, ThreadsStartedAfterItShareAHeapPerCore) {
  for (auto [cores, heaps] : {std::pair{0u, 2}, {1u, 2}, {2u, 2}, {8u, 8}, {64u, 64}}) {
    EXPECT_EQ(AllocatorArenas(cores), heaps) << cores << " cores";
  }
  TuneAllocator();
  const std::size_t before = AllocatorHeaps();
  ASSERT_GT(before, 0u);
  // Four threads per allowed heap, each allocating while all the others hold a block too: left
  // alone, glibc would give each of them a heap of its own.
  const std::size_t cap = AllocatorArenas(std::thread::hardware_concurrency());
  const std::size_t n = 4 * cap;
  std::barrier all(static_cast<std::ptrdiff_t>(n + 1));
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < n; ++i) {
    threads.emplace_back([&all] {
      void* volatile block = std::malloc(256);
      all.arrive_and_wait();  // every thread holds its block
      all.arrive_and_wait();  // the heaps have been counted
      std::free(block);
    });
  }
  all.arrive_and_wait();
  const std::size_t during = AllocatorHeaps();
  all.arrive_and_wait();
  threads.clear();
  EXPECT_LE(during, std::max(before, cap)) << n << " threads";
}

}  // namespace
}  // namespace keldra::platform::runtimetune
