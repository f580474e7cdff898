// A replicated write as the HTTP API serves it, on servers that are machines of their own: three
// keldra servers in network namespaces of their own on one bridge (TLS on between them, as a
// fresh install has it) formed into a cluster, beside a fourth with the cluster off. The write
// is an administrator's block of one address at the gateway and its removal (a row the cluster
// replicates, then its deletion), sent over HTTPS from this machine, each writer on a connection
// it keeps. For each side: p50/p99 of one writer, then writes a second and p50/p99 with WRITERS
// (8) at once, rounds alternating between the sides so that the machine's load weighs on both
// alike, and beside them the floor a durable entry sets: a 4 KiB write and fdatasync in the
// leader's data directory. Then a join token issued on the leader: p50 and the leader's CPU per
// token.
//
//   ./scripts/build keldra keldra_fleet_write_bench && sudo build/bench/keldra_fleet_write_bench
//   WRITES=400 WRITERS=8 ROUNDS=3 TOKENS=200 sudo build/bench/keldra_fleet_write_bench
//
// TOKENS=0 leaves the join tokens out; a value it cannot use (WRITES under 8, no writers or
// rounds, text that is not a number) stops the run before it starts.
//
// Needs root (network namespaces). Not part of ctest: its figures depend on the machine.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "../tests/e2e/fleet.h"

namespace keldra::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A count from the environment: unset or empty gives the fallback. A text that is not a whole
// number of at least `least` is refused with a message, never replaced by the fallback: the
// figures printed would describe a run other than the one asked for.
std::optional<int> EnvCount(const char* name, int fallback, int least, std::string& refused) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  int n = 0;
  const char* end = v + std::strlen(v);
  auto [stop, ec] = std::from_chars(v, end, n);
  if (ec != std::errc() || stop != end || n < least) {
    refused += std::string(refused.empty() ? "" : "; ") + name + "=\"" + v +
               "\" is not a whole number of at least " + std::to_string(least);
    return std::nullopt;
  }
  return n;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// User and system time of a process so far, in seconds.
double ProcessCpu(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string word;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  // Fields 14 and 15 of the whole line; the state (field 3) is the first after the name.
  if (fields.size() < 13) return 0;
  return static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// An HTTPS connection kept open for many requests, as a client that writes often keeps one (a
// new handshake per write would be refused past the server's per-client handshake budget).
class KeptConn {
 public:
  KeptConn(const std::string& ip, const Browser& as) : ip_(ip) {
    for (const auto& [name, value] : as.CookieHeader()) cookie_ += name + ": " + value + "\r\n";
  }

  // The answer's status; 0 when the connection failed (it is opened again next time). The
  // answer's body is in body().
  int Send(const std::string& method, const std::string& target, const std::string& body) {
    if (!conn_ && !Open()) return 0;
    const std::string req =
        method + " " + target + " HTTP/1.1\r\nHost: " + ip_ + "\r\n" + cookie_ +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    if (SSL_write(conn_->Ssl(), req.data(), static_cast<int>(req.size())) <= 0) return Drop();
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return Drop();
    }
    const std::string head = buf_.substr(0, end);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const int status = std::atoi(head.substr(head.find(' ') + 1, 3).c_str());
    std::size_t at = end + 4;
    if (auto cl = lower.find("content-length:"); cl != std::string::npos) {
      const std::size_t length = std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
      while (buf_.size() < at + length) {
        if (!Fill()) return Drop();
      }
      body_ = buf_.substr(at, length);
      at += length;
    } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      std::size_t last;
      while ((last = buf_.find("\r\n0\r\n\r\n", at - 2)) == std::string::npos) {
        if (!Fill()) return Drop();
      }
      body_.clear();
      at = last + 7;
    }
    buf_.erase(0, at);
    if (lower.find("connection: close") != std::string::npos) Drop();
    return status;
  }
  const std::string& body() const { return body_; }

 private:
  bool Open() {
    conn_ = Conn::Dial(ip_, Fleet::kPort);
    TlsOptions opts;
    opts.alpn = std::string("\x08http/1.1", 9);
    if (!conn_ || !conn_->StartTls(opts)) conn_.reset();
    buf_.clear();
    return conn_ != nullptr;
  }
  bool Fill() {
    char chunk[16384];
    int n = SSL_read(conn_->Ssl(), chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int Drop() {
    conn_.reset();
    buf_.clear();
    return 0;
  }

  std::string ip_;
  std::string cookie_;
  std::unique_ptr<Conn> conn_;
  std::string buf_;
  std::string body_;
};

// Median of n 4 KiB writes, each followed by fdatasync, into a file written out beforehand in
// dir: what making one log entry durable costs on this disk at this moment.
double FdatasyncMicros(const std::string& dir, int n) {
  const std::string path = dir + "/fsync-probe";
  int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::vector<char> block(4096, 'x');
  std::vector<char> zeros(block.size() * static_cast<std::size_t>(n), 0);
  std::vector<double> samples;
  if (::write(fd, zeros.data(), zeros.size()) == static_cast<ssize_t>(zeros.size())) {
    ::fsync(fd);
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      const off_t at = static_cast<off_t>(block.size()) * i;
      if (::pwrite(fd, block.data(), block.size(), at) != static_cast<ssize_t>(block.size())) break;
      ::fdatasync(fd);
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  ::close(fd);
  ::unlink(path.c_str());
  return Percentile(samples, 0.5);
}

// The CPU time (s) and the thread switches, voluntary or not, of the processes' live threads: a
// write's cost in hand-offs, which the machine's load moves far less than its wall time. A
// thread that ends takes its count with it (the server's extra workers linger for 20 s, longer
// than a round).
struct Usage {
  double cpu = 0;
  double switches = 0;
};

Usage UsageOf(int pid) {
  Usage u;
  u.cpu = ProcessCpu(pid);
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "status");
    for (std::string line; std::getline(f, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        u.switches += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
      }
    }
  }
  return u;
}

// Each server's usage, in the order of `pids`.
std::vector<Usage> UsageOf(const std::vector<int>& pids) {
  std::vector<Usage> out;
  for (int pid : pids) out.push_back(UsageOf(pid));
  return out;
}

// What each server spent between two readings, added to `sum`.
void AddSpent(std::vector<Usage>& sum, const std::vector<Usage>& from,
              const std::vector<Usage>& to) {
  sum.resize(from.size());
  for (std::size_t i = 0; i < from.size() && i < to.size(); ++i) {
    sum[i].cpu += to[i].cpu - from[i].cpu;
    sum[i].switches += to[i].switches - from[i].switches;
  }
}

Usage Total(const std::vector<Usage>& each) {
  Usage u;
  for (const Usage& e : each) {
    u.cpu += e.cpu;
    u.switches += e.switches;
  }
  return u;
}

struct Round {
  std::vector<double> micros;
  double per_second = 0;
  int failed = 0;
};

// Address n of the benchmarking network 198.18.0.0/15.
std::string Address(int n) {
  return "198." + std::to_string(18 + ((n >> 16) & 1)) + "." + std::to_string((n >> 8) & 255) +
         "." + std::to_string(n & 255);
}

// `writers` threads share `writes` writes: each block of an address is a write and so is its
// removal right after, so that the gateway holds no more blocks than there are writers and each
// write costs the same from the first to the last.
Round Writes(const std::string& ip, const Browser& admin, int writes, int writers,
             const std::string& tag) {
  Round out;
  std::vector<std::vector<double>> each(static_cast<std::size_t>(writers));
  std::atomic<int> next{0}, failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      KeptConn conn(ip, admin);
      auto timed = [&](const std::string& method, const std::string& target,
                       const std::string& body, int want) {
        const auto t0 = Clock::now();
        const int status = conn.Send(method, target, body);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (status != want) {
          if (failed++ == 0) {
            std::fprintf(stderr, "%s %s refused: %d %s\n", method.c_str(), target.c_str(), status,
                         conn.body().c_str());
          }
          return false;
        }
        each[static_cast<std::size_t>(w)].push_back(us);
        return true;
      };
      for (int i; (i = next += 2) <= writes;) {
        const std::string body = json{{"cidr", Address(i)}, {"reason", tag}}.dump();
        if (!timed("POST", "/api/v1/gateway/blocks", body, 201)) continue;
        // Removed by its block id: the row's numeric id names nothing there, and a removal of
        // nothing is answered 200 too, which left every block behind and made each write list
        // more of them than the one before.
        const std::string id = json::parse(conn.body(), nullptr, false)
                                   .value("block", json::object())
                                   .value("block_id", "");
        timed("DELETE", "/api/v1/gateway/blocks/" + id, "", 200);
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& v : each) out.micros.insert(out.micros.end(), v.begin(), v.end());
  out.per_second = static_cast<double>(out.micros.size()) / seconds;
  out.failed = failed;
  return out;
}

std::string Load() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

TEST(FleetWriteBench, ReplicatedWriteBesideALocalOne) {
  // The lone writer takes a quarter of WRITES, two at a time (a block and its removal): fewer
  // than 8 would leave it nothing to time. TOKENS=0 leaves the join tokens out.
  std::string refused;
  const auto want_writes = EnvCount("WRITES", 400, 8, refused);
  const auto want_writers = EnvCount("WRITERS", 8, 1, refused);
  const auto want_rounds = EnvCount("ROUNDS", 3, 1, refused);
  const auto want_tokens = EnvCount("TOKENS", 200, 0, refused);
  if (!want_writes || !want_writers || !want_rounds || !want_tokens) GTEST_FAIL() << refused;
  const int writes = *want_writes, writers = *want_writers, rounds = *want_rounds;
  const int tokens = *want_tokens;
  if (std::string why = Fleet::Unavailable(); !why.empty()) GTEST_SKIP() << why;

  Fleet f(4, "w");
  for (std::size_t i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(f.Start(i));
  ASSERT_NO_FATAL_FAILURE(f.FormCluster({0, 1, 2}));
  ASSERT_EQ(
      f.BrowserFor(3)
          .Post("/api/v1/auth/register",
                json{{"email", Fleet::kAdminEmail}, {"password", Fleet::kAdminPassword}}.dump())
          .status,
      200);
  std::size_t leader = 0;
  std::string leader_id;
  ASSERT_TRUE(Within(60s, [&] {
    leader_id = Object(f.SignedIn(0).Get("/api/v1/raft/status"))
                    .value("status", json::object())
                    .value("leader_id", "");
    return !leader_id.empty();
  }));
  for (std::size_t i = 0; i < 3; ++i) {
    if (leader_id == f[i].name || leader_id.starts_with(f[i].name + "-")) leader = i;
  }
  const Browser on_leader = f.SignedIn(leader);
  const Browser on_solo = f.SignedIn(3);
  std::printf("leader %s (%s, pid %d), the cluster-off node %s (pid %d); load %s\n",
              f[leader].name.c_str(), f[leader].ip.c_str(), f[leader].proc->Pid(), f[3].ip.c_str(),
              f[3].proc->Pid(), Load().c_str());
  std::fflush(stdout);

  Writes(f[3].ip, on_solo, 40, 1, "warm");
  Writes(f[leader].ip, on_leader, 40, 1, "warm");
  struct Side {
    const char* name;
    std::string ip;
    const Browser* admin;
    std::vector<double> one, many;
    std::vector<double> rates;
    std::vector<int> pids;           // the side's servers, whose cost a write is; the leader first
    std::vector<Usage> lone, crowd;  // per server, summed over the 1-writer and N-writer rounds
    int failed = 0;
  } sides[] = {{"cluster off", f[3].ip, &on_solo, {}, {}, {}, {f[3].proc->Pid()}},
               {"3-node cluster, leader", f[leader].ip, &on_leader, {}, {}, {}, {}}};
  sides[1].pids.push_back(f[leader].proc->Pid());
  for (std::size_t i = 0; i < 3; ++i) {
    if (i != leader) sides[1].pids.push_back(f[i].proc->Pid());
  }
  std::vector<double> floors;
  for (int r = 0; r < rounds; ++r) {
    floors.push_back(FdatasyncMicros(f[leader].dir->Path(), 50));
    for (int k = 0; k < 2; ++k) {
      Side& s = sides[(r + k) % 2];
      const std::string tag = std::string(k == 0 ? "a" : "b") + std::to_string(r);
      const auto before = UsageOf(s.pids);
      Round one = Writes(s.ip, *s.admin, writes / 4, 1, "one-" + tag);
      const auto after = UsageOf(s.pids);
      AddSpent(s.lone, before, after);
      Round many = Writes(s.ip, *s.admin, writes, writers, "many-" + tag);
      AddSpent(s.crowd, after, UsageOf(s.pids));
      s.one.insert(s.one.end(), one.micros.begin(), one.micros.end());
      s.many.insert(s.many.end(), many.micros.begin(), many.micros.end());
      s.rates.push_back(many.per_second);
      s.failed += one.failed + many.failed;
    }
  }
  std::printf("load %s after the writes\n", Load().c_str());
  // Each write's block is removed right after it: a list that grew means the rounds measured
  // writes against an ever longer list, not the write.
  for (const Side& s : sides) {
    KeptConn conn(s.ip, *s.admin);
    const int status = conn.Send("GET", "/api/v1/gateway/blocks", "");
    const json left = json::parse(conn.body(), nullptr, false).value("blocks", json::array());
    std::printf("%s: %zu blocks left after the rounds (status %d)\n", s.name, left.size(), status);
  }
  std::printf("%-26s %16s %16s %14s %18s %8s\n", "block at the API", "1 writer p50 us",
              "1 writer p99 us", "writes/s", "N writers p50/p99", "refused");
  for (const Side& s : sides) {
    std::printf("%-26s %16.0f %16.0f %14.0f %9.0f/%-8.0f %8d\n", s.name, Percentile(s.one, 0.5),
                Percentile(s.one, 0.99), Percentile(s.rates, 0.5), Percentile(s.many, 0.5),
                Percentile(s.many, 0.99), s.failed);
  }
  std::printf("(%d writers; writes/s the median of %d rounds)\n", writers, rounds);
  for (const Side& s : sides) {
    const double n = std::max<double>(1, static_cast<double>(s.one.size()));
    const double m = std::max<double>(1, static_cast<double>(s.many.size()));
    const Usage lone = Total(s.lone), crowd = Total(s.crowd);
    std::printf(
        "%-26s all its servers, per write: CPU %.0f us and %.1f thread switches with 1 writer, "
        "%.0f us and %.1f with %d\n",
        s.name, lone.cpu * 1e6 / n, lone.switches / n, crowd.cpu * 1e6 / m, crowd.switches / m,
        writers);
    if (s.pids.size() < 2) continue;
    // Where the cluster's share goes: the leader's own and each follower's.
    for (std::size_t i = 0; i < s.pids.size() && i < s.lone.size() && i < s.crowd.size(); ++i) {
      std::printf(
          "%-26s   %-10s CPU %.0f us and %.1f switches with 1 writer, %.0f us and %.1f with %d\n",
          "", i == 0 ? "leader" : "follower", s.lone[i].cpu * 1e6 / n, s.lone[i].switches / n,
          s.crowd[i].cpu * 1e6 / m, s.crowd[i].switches / m, writers);
    }
  }
  // What the cluster adds for a user, read beside the floor below: the leader cannot answer
  // before its own entry and a follower's are on disk.
  const double off = Percentile(sides[0].one, 0.5), on = Percentile(sides[1].one, 0.5);
  std::printf(
      "1 writer p50: the leader %.0f us over the cluster-off server (%.2fx); %d writers: %.0f%% of "
      "its rate\n",
      on - off, off > 0 ? on / off : 0.0, writers,
      Percentile(sides[0].rates, 0.5) > 0
          ? 100.0 * Percentile(sides[1].rates, 0.5) / Percentile(sides[0].rates, 0.5)
          : 0.0);
  std::printf(
      "floor: 4 KiB write + fdatasync in the leader's data directory, median of each "
      "round:");
  for (double us : floors) std::printf(" %.0f", us);
  std::printf(" us\n");

  if (tokens == 0) {
    std::printf("join tokens left out (TOKENS=0)\n");
    return;
  }
  // Join tokens on the leader, one after another.
  std::vector<double> token_us;
  const int pid = f[leader].proc->Pid();
  const double cpu0 = ProcessCpu(pid);
  KeptConn conn(f[leader].ip, on_leader);
  for (int i = 0; i < tokens; ++i) {
    const auto t0 = Clock::now();
    const int status = conn.Send("POST", "/api/v1/raft/join-token", R"({"ttl_minutes":30})");
    if (status != 200) {
      std::fprintf(stderr, "join token refused: %d\n", status);
      break;
    }
    token_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double cpu = ProcessCpu(pid) - cpu0;
  std::printf(
      "join token on the leader: p50 %.0f us, p99 %.0f us, leader CPU %.2f ms per token "
      "(%zu tokens; load %s)\n",
      Percentile(token_us, 0.5), Percentile(token_us, 0.99),
      token_us.empty() ? 0.0 : cpu * 1000.0 / static_cast<double>(token_us.size()), token_us.size(),
      Load().c_str());
}

}  // namespace
}  // namespace keldra::e2e
