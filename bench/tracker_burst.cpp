// A burst on the gateway's access log: LINES Traefik lines (300,000 by default) appended as fast
// as one writer can while the connection tracker follows the file as its own, polling at its
// usual pace and cutting the file at the size cap several times over. Prints how many lines
// were written, how many the tracker counted and how often the file was cut; every written line
// must be counted. Exits 1 when a line was lost. Not part of ctest.
#include <cstdio>
#include <cstdlib>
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

  AccessLog::Request r;
  r.start = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::vector<std::string> batch;
  for (long i = 0; i < lines; ++i) {
    r.client = "198.51." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + ":443";
    r.path = "/item/" + std::to_string(i);
    batch.push_back(AccessLog::Line(r));
    if (batch.size() == 100) {
      log.Append(batch);
      batch.clear();
    }
  }
  log.Append(batch);

  // Waits until the count stops moving: two polls in a row without a new line.
  std::uint64_t counted = 0;
  for (int still = 0; still < 3;) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::uint64_t now = tracker.Snapshot(1, 1).total;
    still = now == counted ? still + 1 : 0;
    counted = now;
  }
  tracker.Stop();
  const auto size = std::filesystem::file_size(log.path());
  std::filesystem::remove_all(dir);
  std::printf("written %ld counted %llu cuts %d file_bytes_after %llu\n", lines,
              static_cast<unsigned long long>(counted), cuts,
              static_cast<unsigned long long>(size));
  return counted == static_cast<std::uint64_t>(lines) ? 0 : 1;
}
