// A burst on the gateway's access log: LINES Traefik lines (300,000 by default) appended as fast
// as one writer can while the connection tracker follows the file as its own, polling at its
// usual pace and cutting the file at the size cap several times over. Prints how many lines
// were written, how many the tracker counted and how often the file was cut; every written line
// must be counted. Exits 1 when a line was lost. Then the rate: lines a second from the burst's
// start until the last one was counted, the tracker's CPU per line, and beside them the floor:
// the same lines read back from a file in plain 64 KiB reads. Not part of ctest.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gateway/tracker/tracker.h"
#include "lib/log/logger.h"
#include "testing/access_log.h"

namespace {

using keldra::gateway::tracker::ConnTracker;
using keldra::testing::AccessLog;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The floor: the file's lines read in 64 KiB reads and counted by their newlines, as fast as one
// core does it from the page cache. Best of three.
double FloorSeconds(const std::string& path, long expect) {
  double best = 0;
  std::vector<char> buf(64 << 10);
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    long newlines = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
      for (const char* p = buf.data();
           (p = static_cast<const char*>(std::memchr(p, '\n', buf.data() + n - p))) != nullptr;
           ++p) {
        ++newlines;
      }
    }
    ::close(fd);
    double took = Seconds(Clock::now() - start);
    if (newlines != expect) return 0;
    if (round == 0 || took < best) best = took;
  }
  return best;
}

long Lines() {
  const char* v = std::getenv("LINES");
  return v != nullptr && std::atol(v) > 0 ? std::atol(v) : 300000;
}

}  // namespace

int main() {
  const long lines = Lines();
  char tmpl[] = "/tmp/keldra-tracker-burst-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  const std::string dir = tmpl;
  AccessLog log(dir + "/access.log");
  log.AppendRaw("");

  int cuts = 0;
  ConnTracker::Options options;  // the tracker's own poll interval
  options.before_trim = [&] { ++cuts; };
  keldra::log::Options quiet;
  quiet.to_stderr = false;
  ConnTracker tracker(keldra::log::Logger(quiet), keldra::SystemClock(), options);
  tracker.Ensure(log.path(), true);

  const auto burst = Clock::now();
  const double writer_cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const double process_cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  std::uint64_t bytes = 0;
  AccessLog::Request r;
  r.start = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Line i of the burst: each from a client of its own, 65,536 of them.
  auto line = [&r](long i) {
    r.client = "198.51." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + ":443";
    r.path = "/item/" + std::to_string(i);
    return AccessLog::Line(r);
  };
  std::vector<std::string> batch;
  for (long i = 0; i < lines; ++i) {
    batch.push_back(line(i));
    bytes += batch.back().size() + 1;
    if (batch.size() == 100) {
      log.Append(batch);
      batch.clear();
    }
  }
  log.Append(batch);
  batch.clear();
  const double write_seconds = Seconds(Clock::now() - burst);

  // Waits until every line is counted, or until the count stops moving for three of the
  // tracker's polls; looks every 100 ms to see when the last line was counted (a snapshot walks
  // every client, so looking much more often would weigh on the tracker it measures).
  std::uint64_t counted = 0;
  Clock::time_point done{};
  auto moved = Clock::now();
  while (Clock::now() - moved < 3 * options.poll) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::uint64_t now = tracker.Snapshot(1, 1).total;
    if (now != counted) moved = Clock::now();
    counted = now;
    if (counted >= static_cast<std::uint64_t>(lines)) {
      done = Clock::now();
      break;
    }
  }
  // This thread wrote the lines and took the snapshots; the rest is the tracker's.
  const double tracker_cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process_cpu0 -
                             (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - writer_cpu0);
  tracker.Stop();
  const auto size = std::filesystem::file_size(log.path());

  // The same lines again into a file nobody follows, for the floor.
  AccessLog plain(dir + "/plain.log");
  plain.AppendRaw("");
  for (long i = 0; i < lines; ++i) {
    batch.push_back(line(i));
    if (batch.size() == 1000) {
      plain.Append(batch);
      batch.clear();
    }
  }
  plain.Append(batch);
  const double floor = FloorSeconds(plain.path(), lines);
  std::filesystem::remove_all(dir);

  std::printf("written %ld counted %llu cuts %d file_bytes_after %llu\n", lines,
              static_cast<unsigned long long>(counted), cuts,
              static_cast<unsigned long long>(size));
  if (done != Clock::time_point{}) {
    const double total = Seconds(done - burst);
    std::printf(
        "through the tracker: %ld lines (%.1f MiB) counted %.2f s after the burst began "
        "(written in %.2f s): %.0f lines/s; tracker CPU %.2f s, %.0f lines per CPU second\n",
        lines, static_cast<double>(bytes) / 1048576.0, total, write_seconds,
        static_cast<double>(lines) / total, tracker_cpu,
        tracker_cpu > 0 ? static_cast<double>(lines) / tracker_cpu : 0.0);
  }
  if (floor > 0) {
    std::printf("file-read floor: the same lines read in 64 KiB reads in %.3f s: %.0f lines/s\n",
                floor, static_cast<double>(lines) / floor);
  }
  return counted == static_cast<std::uint64_t>(lines) ? 0 : 1;
}
