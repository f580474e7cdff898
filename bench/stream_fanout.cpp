// Fan-out of the live stream to many browsers: an HTTP server on loopback with the stream route
// (router, handler and broker as the server builds them, without sign-in), a thousand
// event-stream clients held open by one epoll loop in a child process, and one ~4 KiB snapshot
// published per second. Prints the server process's CPU time and resident memory, and the delay
// from publishing to a client having read the whole event (p50, p99, max).
//
// The clients run in a forked process so that the server's CPU and memory figures are its own.
//
//   ninja -C build keldra_stream_fanout_bench
//   build/bench/keldra_stream_fanout_bench [clients=1000] [seconds=30] [bytes=4096] [io_threads=2]
//
// Not part of ctest: the figures depend on the machine and on what else runs on it.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/log/logger.h"
#include "platform/stream/broker.h"
#include "platform/stream/handler.h"

namespace {

using namespace std::chrono_literals;

// CLOCK_MONOTONIC is one system-wide clock, so a value stamped by the server process can be
// subtracted from a reading taken in the forked client process. Wall-clock adjustments cannot turn
// a latency negative.
std::int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Cpu {
  double user = 0;
  double sys = 0;
  double Total() const { return user + sys; }
  Cpu operator-(const Cpu& o) const { return {user - o.user, sys - o.sys}; }
};

// RUSAGE_SELF covers all threads of the calling process but not its children, which keeps the
// forked clients' CPU out of the server's figures. The counters are cumulative, so callers take
// one reading before and one after a phase and subtract them.
Cpu CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return {secs(ru.ru_utime), secs(ru.ru_stime)};
}

// A line of /proc/self/status in MiB ("VmRSS", "VmHWM").
double StatusMiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Matching the key with its colon at the start of the line avoids hits on longer names. The
    // kernel reports kB: "VmRSS:   20480 kB" parses as 20480, since strtod skips the blanks and
    // stops at the unit, and yields 20 MiB.
    if (line.rfind(key + ":", 0) == 0)
      return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024;
  }
  // A missing key, or a file that cannot be opened, shows up as 0 rather than as an error.
  return 0;
}

void RaiseFileLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// Loops because write may accept only part of the data; a false result can therefore leave a
// prefix already written.
bool WriteAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= std::size_t(w);
  }
  return true;
}

bool ReadAll(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    // End of file before n bytes counts as failure, so a caller never takes a half-filled value
    // for a whole one.
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

// A snapshot-shaped object of about `bytes` bytes carrying its publishing time.
std::string Snapshot(std::size_t bytes, int seq) {
  // The send time is stamped here, before padding and publishing, so the measured delay includes
  // finishing this string. The client finds the field by its literal text "sent_ns": and the two
  // must stay in step.
  std::string head = R"({"collecting_host_id":1,"timestamp":"2026-01-01T00:00:00Z","seq":)" +
                     std::to_string(seq) + R"(,"sent_ns":)" + std::to_string(MonotonicNs()) +
                     R"(,"cpu":{"usage_percent":12.5,"cores":8},"memory":{"used":123456789},)" +
                     R"("disk":[{"mount":"/","used_percent":41.2}],"pad":")";
  std::string tail = "\"}";
  // The comparison guards against unsigned wraparound. With bytes = 4096, a head of 210 and a tail
  // of 2, pad is 3884; when bytes is smaller than head plus tail, pad is 0 and the message comes
  // out longer than asked.
  std::size_t pad = bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0;
  return head + std::string(pad, 'x') + tail;
}

// ---------------------------------------------------------------------------------------------
// Client side: one epoll loop for every connection.

struct Conn {
  // -1 means never connected or already closed; the readiness check relies on it to stop waiting
  // for this client.
  int fd = -1;
  std::string buf;
  bool head_done = false;
  int events = 0;
};

// Crosses the pipe as raw bytes. Both ends are the same program image after fork, so the layouts
// agree, but the members must stay plain values: a pointer or std::string would mean nothing in
// the parent.
struct ClientReport {
  int connected = 0;
  int ended = 0;
  long events = 0;
  int min_events = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
};

// Parses what has arrived: the head once, then whole chunks, each one event.
void Consume(Conn& c, std::vector<std::int64_t>& latencies, int& ended) {
  if (!c.head_done) {
    std::size_t end = c.buf.find("\r\n\r\n");
    // The head may arrive in pieces; the bytes stay in buf and the search is repeated on the next
    // call.
    if (end == std::string::npos) return;
    c.buf.erase(0, end + 4);
    c.head_done = true;
  }
  while (true) {
    std::size_t eol = c.buf.find("\r\n");
    if (eol == std::string::npos) return;
    std::size_t size = std::strtoul(c.buf.c_str(), nullptr, 16);
    // A chunk is its hex size, CRLF, the data and CRLF. For "5\r\nhello\r\n" eol is 1 and 1 + 2 +
    // 5 + 2 = 10 bytes are needed; with fewer, nothing is consumed and the chunk waits for more
    // input.
    if (c.buf.size() < eol + 2 + size + 2) return;
    // A zero-size chunk ends the body, so this counts streams the server finished properly, not
    // connections that merely dropped.
    if (size == 0) {
      ++ended;
      c.buf.clear();
      return;
    }
    std::int64_t now = MonotonicNs();
    std::size_t at = c.buf.find("\"sent_ns\":", eol + 2);
    // The upper bound keeps a match in a following buffered chunk from being credited to this one.
    // Chunks without the field are skipped and count neither as events nor as latencies.
    if (at != std::string::npos && at < eol + 2 + size) {
      latencies.push_back(now - std::strtoll(c.buf.c_str() + at + 10, nullptr, 10));
      ++c.events;
    }
    c.buf.erase(0, eol + 2 + size + 2);
  }
}

// Connects the clients, tells the parent (one byte on ready_fd) once every head has arrived,
// reads until the parent writes on stop_fd, then writes the report to report_fd.
int RunClients(int port, int clients, int ready_fd, int stop_fd, int report_fd) {
  RaiseFileLimit();
  int ep = epoll_create1(0);
  std::vector<Conn> conns(clients);
  const std::string request =
      "GET /api/v1/stream HTTP/1.1\r\nHost: bench\r\nAccept: text/event-stream\r\n\r\n";
  for (int i = 0; i < clients; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
      std::fprintf(stderr, "client %d: %s\n", i, std::strerror(errno));
      if (fd >= 0) ::close(fd);
      continue;
    }
    // Switched only now, so that connect and send above can simply block; the read loop below
    // needs recv to return EAGAIN once the socket is drained.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    conns[i].fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The stop pipe shares the epoll set with the sockets, whose tags are indexes into conns; this
  // value is the one tag that must never be used as an index.
  ev.data.u32 = UINT32_MAX;
  epoll_ctl(ep, EPOLL_CTL_ADD, stop_fd, &ev);

  std::vector<std::int64_t> latencies;
  // Room for 64 events per client, 64,000 entries for 1000 clients, so a default 30-second run
  // does not reallocate while latencies are being taken.
  latencies.reserve(std::size_t(clients) * 64);
  int ended = 0;
  bool ready_sent = false;
  bool stop = false;
  std::vector<epoll_event> ready(256);
  char tmp[65536];
  while (!stop) {
    int n = epoll_wait(ep, ready.data(), int(ready.size()), 1000);
    for (int k = 0; k < n; ++k) {
      std::uint32_t i = ready[k].data.u32;
      if (i == UINT32_MAX) {
        // Only sets the flag: sockets reported in the same batch are still read before the loop
        // ends.
        stop = true;
        continue;
      }
      Conn& c = conns[i];
      while (true) {
        ssize_t r = ::recv(c.fd, tmp, sizeof(tmp), 0);
        if (r > 0) {
          c.buf.append(tmp, std::size_t(r));
          continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          ::close(c.fd);
          // Bytes received before the close are still in buf, and Consume below still parses them.
          c.fd = -1;
        }
        break;
      }
      Consume(c, latencies, ended);
    }
    // A failed client counts as settled, otherwise one refused connection would hold up the
    // parent's start. The epoll timeout makes this check run at least about once a second even
    // when no socket reports anything.
    if (!ready_sent && std::all_of(conns.begin(), conns.end(),
                                   [](const Conn& c) { return c.fd < 0 || c.head_done; })) {
      char one = 1;
      WriteAll(ready_fd, &one, 1);
      ready_sent = true;
    }
  }

  ClientReport rep;
  // Starts high so that the first client replaces it. Clients that never connected take part with
  // 0 events, so a single failure brings the minimum to 0.
  rep.min_events = INT32_MAX;
  for (const Conn& c : conns) {
    if (c.head_done) ++rep.connected;
    rep.events += c.events;
    rep.min_events = std::min(rep.min_events, c.events);
  }
  rep.ended = ended;
  std::sort(latencies.begin(), latencies.end());
  // Needs the sorted vector. With 4 samples, pct(0.50) picks index 2, the third smallest;
  // nanoseconds become milliseconds.
  auto pct = [&](double p) {
    if (latencies.empty()) return 0.0;
    return double(latencies[std::min(latencies.size() - 1,
                                     std::size_t(p * double(latencies.size())))]) /
           1e6;
  };
  rep.p50_ms = pct(0.50);
  rep.p99_ms = pct(0.99);
  rep.max_ms = latencies.empty() ? 0 : double(latencies.back()) / 1e6;
  WriteAll(report_fd, &rep, sizeof(rep));
  for (Conn& c : conns) {
    if (c.fd >= 0) ::close(c.fd);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  const std::size_t bytes = argc > 3 ? std::size_t(std::atoll(argv[3])) : 4096;
  // The server's own default.
  const int io_threads = argc > 4 ? std::atoi(argv[4]) : keldra::http::ServerOptions{}.io_threads;
  RaiseFileLimit();

  // Pipes before any thread exists, and the fork right after: the child must not inherit a
  // half-held lock of a server thread.
  int port_pipe[2], ready_pipe[2], stop_pipe[2], report_pipe[2];
  if (pipe(port_pipe) || pipe(ready_pipe) || pipe(stop_pipe) || pipe(report_pipe)) {
    std::perror("pipe");
    return 1;
  }
  pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    int port = 0;
    // Blocks until the parent has a listening server and sends its port, so no client connects too
    // early.
    if (!ReadAll(port_pipe[0], &port, sizeof(port))) _exit(1);
    _exit(RunClients(port, clients, ready_pipe[1], stop_pipe[0], report_pipe[1]));
  }

  const double rss_start = StatusMiB("VmRSS");
  keldra::log::Options quiet;
  quiet.level = keldra::log::Level::kError;
  keldra::log::Logger logger(quiet);
  // The broker, handler and router are declared before the server, and the route captures the
  // handler by reference; destruction in reverse order keeps them alive until the server is gone.
  keldra::platform::stream::Broker broker;
  // These clients never send host_id, so the registry is never asked.
  keldra::platform::stream::Handler handler(broker, [](std::uint32_t) { return true; });
  keldra::http::Router router;
  router.GET("/api/v1/stream", [&](keldra::http::Request& req, keldra::http::Response& resp) {
    handler.HandleStream(req, resp);
  });
  keldra::http::ServerOptions options;
  options.plain_only = true;
  options.io_threads = io_threads;
  keldra::http::Server server(options, router.AsHandler(), logger);
  // Port 0 lets the kernel choose a free port, which Port() supplies for the child further down.
  if (auto st = server.Listen("127.0.0.1", 0); !st) {
    std::fprintf(stderr, "listen: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::this_thread::sleep_for(200ms);
  const double rss_listening = StatusMiB("VmRSS");
  const Cpu cpu_before_connect = CpuSeconds();
  int port = server.Port();
  WriteAll(port_pipe[1], &port, sizeof(port));

  char one;
  auto connect_started = std::chrono::steady_clock::now();
  if (!ReadAll(ready_pipe[0], &one, 1)) {
    std::fprintf(stderr, "clients failed\n");
    return 1;
  }
  double connect_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - connect_started).count();
  // Lets the work of connecting settle, so it is not charged to the publishing phase whose
  // baseline is read next.
  std::this_thread::sleep_for(1s);
  const Cpu cpu_connected = CpuSeconds();
  const double rss_connected = StatusMiB("VmRSS");
  const std::size_t subscribers = broker.Subscribers();

  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < seconds; ++i) {
    broker.Publish(Snapshot(bytes, i));
    // Advancing a fixed schedule instead of sleeping a second after each publish keeps the time
    // spent publishing from adding up as drift. The wait after the last message also gives it time
    // to arrive before the clients are stopped.
    next += 1s;
    std::this_thread::sleep_until(next);
  }
  const Cpu cpu_published = CpuSeconds();
  const double rss_published = StatusMiB("VmRSS");
  const double hwm = StatusMiB("VmHWM");

  // Only the arrival of a byte matters; the clients never read its value.
  WriteAll(stop_pipe[1], &one, 1);
  ClientReport rep;
  bool got = ReadAll(report_pipe[0], &rep, sizeof(rep));
  waitpid(child, nullptr, 0);
  broker.CloseAll();
  (void)server.Shutdown(5s);
  if (!got) {
    std::fprintf(stderr, "no report from the clients\n");
    return 1;
  }

  // Spans the whole loop, including building the snapshots. As an example, 0.6 s of CPU over 30 s
  // prints as 2 % of a core, and with 30,000 events read as 20 us per event.
  const Cpu publish = cpu_published - cpu_connected;
  const double publish_cpu = publish.Total();
  std::printf(
      "live stream fan-out: %d clients, %d messages of %zu bytes, one per second, %d I/O threads\n",
      clients, seconds, bytes, io_threads);
  std::printf("  streams open / subscribers:     %d / %zu (all heads in %.2f s)\n", rep.connected,
              subscribers, connect_s);
  std::printf("  events read:                    %ld of %ld (fewest per client: %d)\n", rep.events,
              long(clients) * seconds, rep.min_events);
  std::printf("  delivery latency:               p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              rep.p50_ms, rep.p99_ms, rep.max_ms);
  std::printf("  server CPU, connecting:         %.3f s\n",
              (cpu_connected - cpu_before_connect).Total());
  std::printf(
      "  server CPU, publishing:         %.3f s over %d s (%.2f %% of a core; user %.3f s, system "
      "%.3f s; %.1f us per event)\n",
      publish_cpu, seconds, 100 * publish_cpu / seconds, publish.user, publish.sys,
      1e6 * publish_cpu / double(std::max(1L, rep.events)));
  std::printf(
      "  server VmRSS:                   %.1f MiB at start, %.1f listening, %.1f with "
      "streams open, %.1f after publishing\n",
      rss_start, rss_listening, rss_connected, rss_published);
  std::printf("  server VmHWM:                   %.1f MiB\n", hwm);
  // Growth since listening divided by the streams opened: 100 MiB more for 1000 streams gives
  // 102.4 KiB each. The lower bound of 1 avoids dividing by zero when none opened.
  std::printf("  memory per open stream:         %.1f KiB\n",
              1024 * (rss_connected - rss_listening) / std::max(1, rep.connected));
  return 0;
}
