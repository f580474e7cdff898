// Load client for bench/server_bench.sh: talks plain HTTP/1.1 to a running keldra on loopback
// with a session cookie, and shares no code with the server it measures.
//
//   keldra_server_bench_client get PORT COOKIE PATH CONNECTIONS SECONDS [WARMUP_REQUESTS]
//     Each connection (one thread each) sends PATH back to back on one kept-alive connection for
//     SECONDS after WARMUP_REQUESTS unmeasured ones. Prints one line of key=value figures:
//     requests, errors, rps, p50_ms, p90_ms, p99_ms, max_ms, bytes (of the last answer).
//
//   keldra_server_bench_client stream PORT COOKIE CLIENTS SECONDS
//     Opens CLIENTS event streams on /api/v1/stream, all held by one epoll loop. Once every
//     answer's head has arrived it prints "READY <connected>" and counts the events that arrive
//     in the next SECONDS seconds, then prints one key=value line: clients, connected, status_ok,
//     closed, events, min_events, max_events, bytes, lag_p50_ms, lag_p99_ms, lag_max_ms (the
//     spread between the first and the last client receiving the same event).
//
// Not part of ctest: the figures depend on the machine and on what else runs on it.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += std::size_t(n);
  }
  return true;
}

std::string Request(const std::string& path, const std::string& cookie, const char* accept) {
  return "GET " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: keldra-bench\r\nAccept: " + accept +
         "\r\nCookie: " + cookie + "\r\n\r\n";
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// ---------------------------------------------------------------------------------------------
// get: closed-loop request latency over kept-alive connections.

// Reads one whole answer (Content-Length or chunked) off a blocking socket; `pending` keeps what
// was read past it. Returns the status, 0 on a broken connection; `body_bytes` gets the body size.
int ReadAnswer(int fd, std::string& pending, std::size_t& body_bytes) {
  char buf[65536];
  auto fill = [&]() {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    pending.append(buf, std::size_t(n));
    return true;
  };
  std::size_t head_end;
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return 0;
  }
  if (pending.size() < 12) return 0;
  int status = std::atoi(pending.c_str() + 9);
  std::string head = pending.substr(0, head_end);
  for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::size_t pos = head_end + 4;
  body_bytes = 0;
  if (auto cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
    std::size_t len = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
    while (pending.size() < pos + len) {
      if (!fill()) return 0;
    }
    body_bytes = len;
    pending.erase(0, pos + len);
    return status;
  }
  if (head.find("transfer-encoding: chunked") == std::string::npos) {
    pending.erase(0, pos);
    return status;
  }
  while (true) {
    std::size_t eol;
    while ((eol = pending.find("\r\n", pos)) == std::string::npos) {
      if (!fill()) return 0;
    }
    std::size_t size = std::strtoul(pending.c_str() + pos, nullptr, 16);
    while (pending.size() < eol + 2 + size + 2) {
      if (!fill()) return 0;
    }
    pos = eol + 2 + size + 2;
    body_bytes += size;
    if (size == 0) break;
  }
  pending.erase(0, pos);
  return status;
}

int RunGet(int port, const std::string& cookie, const std::string& path, int connections,
           double seconds, int warmup) {
  struct Worker {
    std::vector<double> ms;
    long errors = 0;
    std::size_t bytes = 0;
  };
  std::vector<Worker> workers(static_cast<std::size_t>(connections));
  std::atomic<int> warmed{0};
  std::atomic<bool> go{false};
  Clock::time_point end_at;
  std::vector<std::thread> threads;
  const std::string req = Request(path, cookie, "application/json");
  for (int w = 0; w < connections; ++w) {
    threads.emplace_back([&, w] {
      Worker& me = workers[std::size_t(w)];
      int fd = Connect(port);
      std::string pending;
      std::size_t bytes = 0;
      for (int i = 0; i < warmup && fd >= 0; ++i) {
        if (!SendAll(fd, req) || ReadAnswer(fd, pending, bytes) != 200) ++me.errors;
      }
      ++warmed;
      while (!go) std::this_thread::yield();
      while (fd >= 0 && Clock::now() < end_at) {
        auto t0 = Clock::now();
        int status = SendAll(fd, req) ? ReadAnswer(fd, pending, bytes) : 0;
        auto t1 = Clock::now();
        if (status != 200) {
          ++me.errors;
          if (status == 0) {
            ::close(fd);
            fd = Connect(port);
            pending.clear();
          }
          continue;
        }
        me.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        me.bytes = bytes;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  while (warmed < connections) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto started = Clock::now();
  end_at =
      started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();

  std::vector<double> all;
  long errors = 0;
  std::size_t bytes = 0;
  for (auto& w : workers) {
    all.insert(all.end(), w.ms.begin(), w.ms.end());
    errors += w.errors;
    bytes = std::max(bytes, w.bytes);
  }
  const std::size_t n = all.size();
  const double p50 = Percentile(all, 0.50), p90 = Percentile(all, 0.90),
               p99 = Percentile(all, 0.99), max = all.empty() ? 0 : all.back();
  std::printf(
      "requests=%zu errors=%ld rps=%.1f p50_ms=%.2f p90_ms=%.2f p99_ms=%.2f max_ms=%.2f "
      "bytes=%zu\n",
      n, errors, double(n) / elapsed, p50, p90, p99, max, bytes);
  return n == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// stream: many event-stream readers in one epoll loop.

struct StreamConn {
  int fd = -1;
  std::string buf;   // undecoded bytes
  std::string text;  // the decoded stream, up to the end of the last whole event
  bool head_done = false;
  bool ok = false;
  long events = 0;
  std::size_t bytes = 0;
};

// Decodes the chunked body and counts whole "event: metrics" events; an event may span chunks.
// `on_event` gets each event's data line (its JSON text).
template <typename F>
void Consume(StreamConn& c, F&& on_event) {
  if (!c.head_done) {
    std::size_t end = c.buf.find("\r\n\r\n");
    if (end == std::string::npos) return;
    c.ok = c.buf.size() >= 12 && std::atoi(c.buf.c_str() + 9) == 200;
    c.buf.erase(0, end + 4);
    c.head_done = true;
  }
  std::size_t pos = 0;
  while (true) {
    std::size_t eol = c.buf.find("\r\n", pos);
    if (eol == std::string::npos) break;
    std::size_t size = std::strtoul(c.buf.c_str() + pos, nullptr, 16);
    if (c.buf.size() < eol + 2 + size + 2) break;
    c.text.append(c.buf, eol + 2, size);
    c.bytes += size;
    pos = eol + 2 + size + 2;
  }
  c.buf.erase(0, pos);
  std::size_t start = 0, end;
  while ((end = c.text.find("\n\n", start)) != std::string::npos) {
    std::string_view ev(c.text.data() + start, end - start);
    if (ev.starts_with("event: metrics\n")) {
      ++c.events;
      std::size_t data = ev.find("data: ");
      if (data != std::string_view::npos) on_event(ev.substr(data + 6));
    }
    start = end + 2;
  }
  c.text.erase(0, start);
}

int RunStream(int port, const std::string& cookie, int clients, double seconds) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  int ep = epoll_create1(0);
  std::vector<StreamConn> conns(static_cast<std::size_t>(clients));
  const std::string req = Request("/api/v1/stream", cookie, "text/event-stream");
  for (int i = 0; i < clients; ++i) {
    int fd = Connect(port);
    if (fd < 0 || !SendAll(fd, req)) {
      std::fprintf(stderr, "client %d: %s\n", i, std::strerror(errno));
      if (fd >= 0) ::close(fd);
      continue;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    conns[std::size_t(i)].fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = std::uint32_t(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }

  // Per event (keyed by its JSON's "timestamp"): when the first and the last client had it whole.
  struct Seen {
    Clock::time_point first, last;
  };
  std::map<std::string, Seen> seen;
  bool measuring = false;
  Clock::time_point end_at = Clock::time_point::max();
  const auto connect_deadline = Clock::now() + std::chrono::seconds(30);
  std::vector<epoll_event> ready(512);
  char tmp[65536];
  while (Clock::now() < end_at) {
    int n = epoll_wait(ep, ready.data(), int(ready.size()), 100);
    const auto now = Clock::now();
    for (int k = 0; k < n; ++k) {
      StreamConn& c = conns[ready[std::size_t(k)].data.u32];
      while (true) {
        ssize_t r = ::recv(c.fd, tmp, sizeof(tmp), 0);
        if (r > 0) {
          c.buf.append(tmp, std::size_t(r));
          continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          ::close(c.fd);
          c.fd = -2;  // closed by the server (or broken)
        }
        break;
      }
      Consume(c, [&](std::string_view data) {
        if (!measuring) return;
        std::size_t at = data.find("\"timestamp\":\"");
        std::string key(at == std::string_view::npos ? data.substr(0, 64) : data.substr(at, 48));
        auto [it, fresh] = seen.try_emplace(key, Seen{now, now});
        if (!fresh) it->second.last = now;
      });
    }
    if (!measuring) {
      bool all = std::all_of(conns.begin(), conns.end(),
                             [](const StreamConn& c) { return c.fd == -1 || c.head_done; });
      if (all || now > connect_deadline) {
        int connected = 0;
        for (StreamConn& c : conns) {
          connected += c.head_done ? 1 : 0;
          c.events = 0;
          c.bytes = 0;
        }
        std::printf("READY %d\n", connected);
        std::fflush(stdout);
        measuring = true;
        end_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(seconds));
      }
    }
  }

  int connected = 0, ok = 0, closed = 0;
  long events = 0, min_events = -1, max_events = 0;
  std::size_t bytes = 0;
  for (const StreamConn& c : conns) {
    connected += c.head_done ? 1 : 0;
    ok += c.ok ? 1 : 0;
    closed += c.fd == -2 ? 1 : 0;
    events += c.events;
    bytes += c.bytes;
    min_events = min_events < 0 ? c.events : std::min(min_events, c.events);
    max_events = std::max(max_events, c.events);
    if (c.fd >= 0) ::close(c.fd);
  }
  std::vector<double> lag;
  for (const auto& [key, s] : seen) {
    lag.push_back(std::chrono::duration<double, std::milli>(s.last - s.first).count());
  }
  const double p50 = Percentile(lag, 0.50), p99 = Percentile(lag, 0.99),
               max = lag.empty() ? 0 : lag.back();
  std::printf(
      "clients=%d connected=%d status_ok=%d closed=%d events=%ld min_events=%ld max_events=%ld "
      "bytes=%zu distinct=%zu lag_p50_ms=%.2f lag_p99_ms=%.2f lag_max_ms=%.2f\n",
      clients, connected, ok, closed, events, std::max(0L, min_events), max_events, bytes,
      seen.size(), p50, p99, max);
  return connected == clients ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "get" && argc >= 7) {
    return RunGet(std::atoi(argv[2]), argv[3], argv[4], std::atoi(argv[5]), std::atof(argv[6]),
                  argc > 7 ? std::atoi(argv[7]) : 20);
  }
  if (mode == "stream" && argc >= 6) {
    return RunStream(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atof(argv[5]));
  }
  std::fprintf(stderr,
               "usage: %s get PORT COOKIE PATH CONNECTIONS SECONDS [WARMUP]\n"
               "       %s stream PORT COOKIE CLIENTS SECONDS\n",
               argv[0], argv[0]);
  return 2;
}
