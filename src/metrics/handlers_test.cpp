// The metric endpoints (history of each kind, temperature readings) over the kinds' real
// repositories and the real host registry.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/httputil/respond.h"
#include "cluster/hosts/service.h"
#include "lib/base/strings.h"
#include "lib/base/tasks.h"
#include "lib/base/timefmt.h"
#include "lib/http/gzip.h"
#include "lib/http/piece_pool.h"
#include "metrics/cpu/handler.h"
#include "metrics/cpu/service.h"
#include "metrics/detail/entities.h"
#include "metrics/disk/handler.h"
#include "metrics/gpu/handler.h"
#include "metrics/history/history.h"
#include "metrics/memory/handler.h"
#include "metrics/memory/service.h"
#include "metrics/network/handler.h"
#include "metrics/sensors/handler.h"
#include "testing/chunked.h"
#include "testing/db_fixture.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/log_lines.h"
#include "testing/loopback_server.h"
#include "testing/ports.h"

namespace keldra::metrics {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::system_clock;
using nlohmann::json;

using Lines = keldra::testing::LogLines;

// The kind services take a collector when they are built, but these tests put rows straight into
// the repositories. A collect that does happen comes back as an error, so no reading of the real
// machine can slip into an expected answer.
template <typename T>
class NoCollector final : public metrics::kind::Collector<T> {
 public:
  Result<T> Collect(const Context&) override { return Fail(Error("not collected here")); }
};

// Calls a handler directly, with no server or socket, by filling in the request fields that the
// tests rely on. For "/api/v1/cpu?hours=3" the path becomes "/api/v1/cpu" and the raw query
// "hours=3". The response is returned as the handler left it, before any gzip step.
http::Response Get(const std::function<void(http::Request&, http::Response&)>& handle,
                   std::string_view target) {
  http::Request req;
  req.method = "GET";
  req.target = std::string(target);
  auto q = target.find('?');
  req.path = std::string(target.substr(0, q));
  // Without a '?' the position is npos, and npos + 1 wraps to 0, which would copy the whole target
  // into the query. The path needs no such guard, since substr(0, npos) is the full target.
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  http::Response resp;
  handle(req, resp);
  return resp;
}

// Two members, "latest" before "history".
void ExpectHistoryShape(const http::Response& resp) {
  EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // The member order is checked on the raw text because json sorts its keys when parsing, so the
  // parsed object can no longer tell which member came first.
  EXPECT_TRUE(resp.body.starts_with(R"({"latest":)")) << resp.body;
  json body = json::parse(resp.body);
  EXPECT_EQ(body.size(), 2u);
  EXPECT_TRUE(body["history"].is_array());
}

// One answer over a real loopback connection, as a client sees it.
struct WireAnswer {
  // Stays 0 when connecting, sending or reading the head failed, so a test that checks the status
  // first reports such a failure.
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;                            // as sent: decoded from chunks, not inflated
  // The body ended as its framing says it must: the last chunk, or Content-Length bytes.
  bool complete = false;

  // The header's value, "" when absent.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Connects to a loopback server and reads one answer. With `stop_after` the client reads the
// head and that many body bytes and then goes away.
WireAnswer Fetch(int port, std::string_view target, bool gzip,
                 std::optional<std::size_t> stop_after = std::nullopt) {
  WireAnswer out;
  const int fd = keldra::testing::ConnectLoopback(port);
  // Each early return hands back what has been read so far with complete still false, so a broken
  // connection cannot pass for a whole answer.
  if (fd < 0) return out;
  // Bounds each recv to 30 seconds. If the server stops sending without closing, recv fails, fill
  // returns false and the loops below end instead of blocking the test run.
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  if (gzip) req += "Accept-Encoding: gzip\r\n";
  // Asks the server to close once it has answered. The loop that reads a body with Content-Length
  // runs until the connection ends, so on a connection kept open it would sit there until the
  // receive timeout.
  req += "Connection: close\r\n\r\n";
  std::string buf;
  // Appends whatever has arrived to buf. An orderly close (0) and an error or timeout (-1) both
  // give false, so callers learn only that no more bytes will come.
  auto fill = [&] {
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  };
  // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it the process
  // would get SIGPIPE and the whole test program would end.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return out;
  }
  std::size_t end;
  // The head may arrive in several pieces, and the blank line itself may be split between two
  // reads, so the whole buffer is searched again after each one.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      ::close(fd);
      return out;
    }
  }
  const std::string head = buf.substr(0, end);
  // Removes the head and the four bytes of the blank line. Body bytes that came in the same read
  // stay in buf and are the start of what the code below decodes.
  buf.erase(0, end + 4);
  auto lines = strings::Split(head, "\r\n");
  // In "HTTP/1.1 200 OK" the version and its space take nine characters, so the three digits of
  // the status start at index 9.
  out.status = std::stoi(std::string(lines[0].substr(9, 3)));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Only the first colon separates name from value, so a value with colons of its own stays
    // whole. When a header is repeated, the later line replaces the earlier one in the map.
    std::size_t colon = lines[i].find(':');
    out.headers[strings::ToLower(lines[i].substr(0, colon))] =
        std::string(strings::Trim(lines[i].substr(colon + 1)));
  }
  // The count is of raw bytes after the head, chunk framing included. Leaving here keeps body
  // empty and complete false, so a caller using stop_after can check only the status and the
  // headers.
  if (stop_after) {
    while (buf.size() < *stop_after && fill()) {
    }
    ::close(fd);
    return out;
  }
  if (out.Header("transfer-encoding") == "chunked") {
    // Declared outside the loop because its last state is the verdict: an empty chunk is the
    // terminating one and means a whole answer, while no value means the stream ended before it.
    std::optional<std::string> chunk;
    while ((chunk = keldra::testing::TakeChunk(buf, fill)) && !chunk->empty()) out.body += *chunk;
    out.complete = chunk.has_value();
  } else {
    while (fill()) {
    }
    out.body = buf;
    // Both conditions are needed: an answer with neither chunked framing nor a Content-Length
    // cannot be told from a cut one, so it counts as incomplete. The lengths are compared as text,
    // which also rejects a malformed number.
    out.complete = out.headers.contains("content-length") &&
                   std::to_string(buf.size()) == out.Header("content-length");
  }
  ::close(fd);
  return out;
}

// The body as the client reads it: inflated when it came gzip'd.
std::string Plain(const WireAnswer& answer) {
  if (answer.Header("content-encoding") != "gzip") return answer.body;
  auto plain = http::GzipDecompress(answer.body);
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void. After a failed inflate the caller gets an empty string and its own comparison fails as
  // well.
  EXPECT_TRUE(plain) << "not one whole gzip member";
  return plain ? *plain : std::string();
}

// A machine's sensors as the test sets them.
class FixedSensors : public sensors::Backend {
 public:
  // Returns a copy of whatever the test last stored in next, so a test can change the machine's
  // sensors between two requests.
  sensors::ReadResult read(const Context&) override { return next; }
  sensors::ReadResult next;
};

// Builds the whole stack for one test: tables, host registry, then repository, service and handler
// for each kind, all over one database and one fake clock. The handlers write to a logger whose
// lines are captured in lines_, so tests can check both the answer and what was logged.
class HistoryEndpointsTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before Db() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    for (const db::Table& t : {cluster::hosts::HostsTable(), cluster::hosts::PendingChangesTable(),
                               cpu::Table(), memory::Table(), disk::Table(), network::Table(),
                               gpu::Table(), metrics::detail::Table()}) {
      ASSERT_TRUE(db::AutoMigrate(Db(), t)) << t.name;
    }
    // Nothing goes to stderr, but the level is debug so that the sink also receives the lines
    // below error level. Only logger_ gets the sink: the host and sensor services are given
    // loggers of their own, and their lines do not enter the counts the tests make.
    log::Options quiet;
    quiet.to_stderr = false;
    quiet.level = log::Level::kDebug;
    logger_ = log::Logger(quiet);
    logger_.AddSink(lines_);

    host_repo_ = cluster::hosts::NewRepository(Db(), {.clock = &clock_});
    // The collect function returns a fixed name and address in place of those of the machine
    // running the tests, so the registered host is the same everywhere.
    hosts_ = std::make_unique<cluster::hosts::HostService>(
        log::Logger(quiet), *host_repo_,
        cluster::hosts::ServiceOptions{
            .collect =
                [](const Context&) {
                  return Result<cluster::hosts::HostInfo>(
                      cluster::hosts::HostInfo{.Name = "node1", .MacAddress = "02:42:ac:11:00:02"});
                },
            .clock = &clock_});
    // This machine is registered before the two guests because the tests refer to it by the
    // literal ID 1. Registering a guest first would give that ID to the wrong host.
    ASSERT_TRUE(hosts_->RegisterOrUpdateCurrentHost(ctx_));
    auto guest = host_repo_->UpsertConnectorHost(
        ctx_, cluster::hosts::ConnectorHostInfo{
                  {.Name = "vm1", .MacAddress = "bc:24:11:00:00:01"}, "qemu", "", "pve/101", ""});
    ASSERT_TRUE(guest);
    guest_ = guest->ID;
    // The second guest exists in the registry but gets no metric rows, which lets a test tell a
    // known host without data from an unknown one.
    auto idle = host_repo_->UpsertConnectorHost(
        ctx_, cluster::hosts::ConnectorHostInfo{
                  {.Name = "vm2", .MacAddress = "bc:24:11:00:00:02"}, "qemu", "", "pve/102", ""});
    ASSERT_TRUE(idle);
    idle_ = idle->ID;

    // The repositories share the fake clock that the tests subtract from when dating rows, so the
    // age of a row does not drift with the time a test takes to run.
    cpu_repo_ = std::make_unique<cpu::CPURepository>(Db(), clock_);
    memory_repo_ = std::make_unique<memory::MemoryRepository>(Db(), clock_);
    disk_repo_ = disk::NewRepository(Db(), clock_);
    network_repo_ = network::NewRepository(Db(), clock_);
    gpu_repo_ = gpu::NewRepository(Db(), clock_);
    cpu_service_ = cpu::NewService(logger_, cpu_collector_, *cpu_repo_);
    memory_service_ = memory::NewService(logger_, memory_collector_, *memory_repo_);
    disk_service_ = disk::NewService(logger_, disk_collector_, *disk_repo_);
    network_service_ = network::NewService(logger_, network_collector_, *network_repo_, clock_);
    gpu_service_ = gpu::NewService(logger_, gpu_collector_, *gpu_repo_);
    // These handlers are built without a gate, page task group or piece pool. The streaming test
    // uses their answers as the reference text for its own handlers, so they should stay on the
    // plain path.
    cpu_ = cpu::NewHandler(logger_, *cpu_service_, *hosts_);
    memory_ = memory::NewHandler(logger_, *memory_service_, *hosts_);
    disk_ = disk::NewHandler(logger_, *disk_service_, *hosts_);
    network_ = network::NewHandler(logger_, *network_service_, *hosts_);
    gpu_ = gpu::NewHandler(logger_, *gpu_service_, *hosts_);
    details_ = metrics::detail::NewStore(&Db(), clock_);
    sensor_service_ = sensors::NewService(log::Logger(quiet), sensor_reader_, *details_, clock_);
    sensors_ = sensors::NewHandler(logger_, *sensor_service_, *hosts_);
  }

  // Stores one row dated the given distance before the fake now. The assertion returns only from
  // this helper: the test is marked as failed but goes on.
  void SaveCPU(std::uint64_t host, std::chrono::seconds ago, double usage) {
    ASSERT_TRUE(cpu_repo_->SaveCurrentMetricAt(ctx_, cpu::CPUMetric{.UsagePercent = usage}, host,
                                               clock_.Now() - ago));
  }

  // The query is passed with its leading '?', or empty for none, and is appended to the route as
  // it is.
  http::Response CPU(std::string_view query) {
    return Get([&](auto& req, auto& resp) { cpu_->HandleCPUStats(req, resp); },
               std::string("/api/v1/cpu") + std::string(query));
  }

  Context ctx_ = Context::Background();
  keldra::testing::FakeClock clock_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  log::Logger logger_;
  std::unique_ptr<cluster::hosts::Repository> host_repo_;
  std::unique_ptr<cluster::hosts::HostService> hosts_;
  std::uint64_t guest_ = 0, idle_ = 0;

  // From here on, members are declared in the order collectors, repositories, services, handlers.
  // Destruction runs the other way, so each object goes before the ones it was built from; keep
  // that order when adding a kind.
  NoCollector<cpu::CPUMetric> cpu_collector_;
  NoCollector<memory::MemoryMetric> memory_collector_;
  NoCollector<disk::DiskMetric> disk_collector_;
  NoCollector<network::NetworkMetric> network_collector_;
  NoCollector<gpu::GPUMetric> gpu_collector_;
  std::unique_ptr<cpu::CPURepository> cpu_repo_;
  std::unique_ptr<memory::MemoryRepository> memory_repo_;
  std::unique_ptr<disk::Repository> disk_repo_;
  std::unique_ptr<network::Repository> network_repo_;
  std::unique_ptr<gpu::Repository> gpu_repo_;
  std::unique_ptr<cpu::Service> cpu_service_;
  std::unique_ptr<memory::Service> memory_service_;
  std::unique_ptr<disk::Service> disk_service_;
  std::unique_ptr<network::Service> network_service_;
  std::unique_ptr<gpu::Service> gpu_service_;
  std::unique_ptr<cpu::Handler> cpu_;
  std::unique_ptr<memory::Handler> memory_;
  std::unique_ptr<disk::Handler> disk_;
  std::unique_ptr<network::Handler> network_;
  std::unique_ptr<gpu::Handler> gpu_;
  // Shared with the reader below, while the fixture keeps its own pointer so that a test can set
  // the next reading.
  std::shared_ptr<FixedSensors> sensor_backend_ = std::make_shared<FixedSensors>();
  // Built by its member initialiser, before SetUp runs, so the backend and the clock must stay
  // declared above it.
  sensors::Reader sensor_reader_{sensor_backend_, {.clock = &clock_}};
  std::unique_ptr<metrics::detail::Store> details_;
  std::unique_ptr<sensors::Service> sensor_service_;
  std::unique_ptr<sensors::Handler> sensors_;
};

// Each query is checked by the usage values that come back, since every stored row has a different
// one. The rows lie on either side of the tested window edges, so a window of the wrong size
// changes the list.
TEST_P(HistoryEndpointsTest, HoursAndHostIdChooseTheWindowAndTheHost) {
  // This machine: one row per distance from now, its usage telling which.
  const std::pair<std::chrono::seconds, double> rows[] = {{25h, 1},   {23h, 2},  {2h, 3},
                                                          {20min, 4}, {4min, 5}, {1min, 6}};
  for (auto [ago, usage] : rows) SaveCPU(1, ago, usage);
  // The guest's row falls inside even the shortest window. An answer that mixed hosts would
  // therefore show a 100 among this machine's values.
  SaveCPU(guest_, 3min, 100);

  struct Case {
    std::string query;
    std::vector<double> history;  // usage of each row, in answer order
    std::optional<double> latest;
  };
  // The default window is five minutes: of this machine's rows only those 4 minutes (5) and 1
  // minute (6) old are inside it, and the one 20 minutes old is not.
  const std::vector<double> five_minutes = {5, 6};
  // Half an hour adds the row of 20 minutes, 3 hours the row of 2 hours, and 24 hours the row of
  // 23 hours. Asking for 48 hours still leaves out the row of 25 hours, so the window is capped at
  // 24. Unusable hours fall back to the default window and unusable host IDs, among them 0 and
  // 4294967296 (2^32), to this machine.
  const Case cases[] = {
      {"", five_minutes, 6},
      {"?hours=0", five_minutes, 6},
      {"?hours=-3", five_minutes, 6},
      {"?hours=abc", five_minutes, 6},
      {"?hours=", five_minutes, 6},
      {"?hours=0.5", {4, 5, 6}, 6},
      {"?hours=3", {3, 4, 5, 6}, 6},
      {"?hours=24", {2, 3, 4, 5, 6}, 6},
      {"?hours=48", {2, 3, 4, 5, 6}, 6},
      {"?hours=48&host_id=1", {2, 3, 4, 5, 6}, 6},
      {"?host_id=abc", five_minutes, 6},
      {"?host_id=-1", five_minutes, 6},
      {"?host_id=4294967296", five_minutes, 6},
      {"?host_id=0", five_minutes, 6},
      {"?host_id=" + std::to_string(guest_), {100}, 100},
      {"?hours=24&host_id=" + std::to_string(idle_), {}, std::nullopt},
      {"?host_id=999", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::Response resp = CPU(c.query);
    ASSERT_EQ(resp.status, 200) << resp.body;
    ExpectHistoryShape(resp);
    json body = json::parse(resp.body);
    std::vector<double> got;
    // A history row names its value "usage" while the latest sample names it "usage_percent", so
    // the two checks read different keys.
    for (const json& row : body["history"]) got.push_back(row["usage"].get<double>());
    EXPECT_EQ(got, c.history);
    if (c.latest) {
      EXPECT_EQ(body["latest"]["usage_percent"], *c.latest);
    } else {
      EXPECT_TRUE(body["latest"].is_null());
    }
  }
  // Compared as exact text: for a host without rows, latest is null and history an empty array,
  // and neither member is left out.
  EXPECT_EQ(CPU("?host_id=999").body, R"({"latest":null,"history":[]})");
  EXPECT_EQ(lines_->Count(log::Level::kError, ""), 0) << "an unknown host is not a failure";
}

TEST_P(HistoryEndpointsTest, RowsAreAnsweredAsTheRepositoryEncodesThem) {
  SaveCPU(1, 2min, 12.5);
  SaveCPU(1, 1min, 13.5);
  // Host 1 over one hour, the same selection as the request below, so the two lists can be
  // compared row by row.
  auto stored = cpu_repo_->GetHistoricalMetricsByHost(ctx_, 1, 1);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  json body = json::parse(CPU("?hours=1").body);
  ASSERT_EQ(body["history"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Dumping and parsing again brings both sides to the same json type, so the comparison covers
    // names and values but not the order of the members.
    EXPECT_EQ(body["history"][i], json::parse(cpu::ToJson((*stored)[i]).dump()));
  }
  // The older row comes first: history runs from oldest to newest.
  EXPECT_EQ(body["history"][0]["timestamp"], FormatRFC3339(clock_.Now() - 2min));
  EXPECT_EQ(body["history"][0]["host_id"], 1);
}

// An answer longer than a page goes out chunk by chunk as its pages are read, and one within a
// page goes out whole with its length, as before; either way, with gzip or without, the client
// reads exactly the text of the whole answer. Network rows are made from stored rows of another
// shape, so both ways of reading a row are covered. The streamed answers' pieces come back to
// their kind's pool once written, and each answer reuses them: the pools end up holding no more
// than one answer's pieces, not those of every answer.
TEST_P(HistoryEndpointsTest, LongAnswersAreStreamedWithTheTextOfTheWholeAnswer) {
  Gate gate(2);
  TaskGroup pages(1s, 2);
  // One pool for each kind, so that the number of pieces kept after an answer can be attributed to
  // the handler that streamed it.
  http::PiecePool cpu_pieces(64), network_pieces(64);
  cpu::Handler cpu(logger_, *cpu_service_, *hosts_, &gate, &pages, nullptr, &cpu_pieces);
  network::Handler network(logger_, *network_service_, *hosts_, &gate, &pages, nullptr,
                           &network_pieces);
  // ApplyGzip runs after the handler because it works on the answer the handler has set up. The
  // lambda refers to the handlers, pools and gate above, so the server is declared after them and
  // is destroyed first.
  keldra::testing::LoopbackServer server([&](http::Request& req, http::Response& resp) {
    if (req.path == "/api/v1/cpu") cpu.HandleCPUStats(req, resp);
    if (req.path == "/api/v1/network") network.HandleNetworkStats(req, resp);
    http::ApplyGzip(req, resp);
  });
  auto save_network = [&](std::chrono::seconds ago, double n) {
    network::NetworkMetric m;
    m.Interfaces.push_back(
        {.Name = "eth0", .BytesSent = 100, .SpeedKbpsSent = n, .IsPrimary = true});
    // Dividing by three gives fractions without a short decimal form, so a difference in how
    // numbers are written between the two paths would show in the text.
    m.Interfaces.push_back({.Name = "wg0", .SpeedKbpsRecv = n / 3});
    ASSERT_TRUE(network_repo_->SaveCurrentMetricAt(ctx_, m, 1, clock_.Now() - ago));
  };
  // Gives the reference text from the fixture's own network handler, which answers in one piece.
  auto whole_network = [&](std::string_view query) {
    return Get([&](auto& req, auto& resp) { network_->HandleNetworkStats(req, resp); },
               "/api/v1/network" + std::string(query));
  };
  const std::size_t page = metrics::history::kHistoryPageRows;
  std::size_t saved = 0;
  const std::size_t later = metrics::history::kHistoryLaterPageRows;
  std::size_t pieces_of_the_longest = 0;
  // The last two end on a short page and on a full one (whose next page is empty).
  for (std::size_t rows : {page - 1, page, page + later + 7, page + 2 * later}) {
    // Older rows each round, so that every page boundary falls between distinct times.
    for (; saved < rows; ++saved) {
      // Rows lie 10 seconds apart, the first 10 seconds ago. A window of 24 hours holds 86400 / 10
      // = 8640 of them, so page sizes that push the largest round past this would lose rows, which
      // the size assertion below would report.
      const auto ago = std::chrono::seconds(10 * (saved + 1));
      SaveCPU(1, ago, 0.37 * static_cast<double>(saved));
      save_network(ago, 1.5 * static_cast<double>(saved));
    }
    for (std::string_view kind : {"cpu", "network"}) {
      const std::string whole =
          kind == "cpu" ? CPU("?hours=24").body : whole_network("?hours=24").body;
      ASSERT_EQ(json::parse(whole)["history"].size(), rows);
      for (bool gzip : {false, true}) {
        SCOPED_TRACE(std::string(kind) + ", " + std::to_string(rows) +
                     (gzip ? " rows, gzip" : " rows"));
        http::PiecePool& pool = kind == "cpu" ? cpu_pieces : network_pieces;
        // Taken before each request, because the pool carries pieces over from the answers before
        // it.
        const std::size_t kept_before = pool.Kept();
        WireAnswer got = Fetch(server.Port(), "/api/v1/" + std::string(kind) + "?hours=24", gzip);
        ASSERT_EQ(got.status, 200);
        EXPECT_TRUE(got.complete);
        EXPECT_EQ(got.Header("content-type"), "application/json; charset=utf-8");
        // A full first page is already streamed, because it cannot show whether more rows follow.
        // That is why the limit is at least a page and not more than a page.
        EXPECT_EQ(got.headers.contains("transfer-encoding"), rows >= page);
        EXPECT_EQ(got.headers.contains("content-length"), rows < page);
        EXPECT_EQ(got.Header("content-encoding"), gzip ? "gzip" : "");
        // Vary is expected only on the gzip'd answer; the plain one has neither Vary nor
        // Content-Encoding.
        EXPECT_EQ(got.Header("vary"), gzip ? "Accept-Encoding" : "");
        const std::string plain = Plain(got);
        // Compared whole, without printing megabytes when they differ.
        EXPECT_TRUE(plain == whole)
            << plain.size() << " bytes where " << whole.size() << " were expected";
        // The last chunk goes out after every piece before it was written and let go of: the
        // answer gave back what it took from the pool, and kept what it made.
        if (rows >= page) {
          // At least one piece must be there even if the pool was empty before, since a streamed
          // answer has to make one. A smaller count than before would mean that pieces taken from
          // the pool were not given back.
          EXPECT_GE(pool.Kept(), std::max<std::size_t>(kept_before, 1));
        }
      }
      // Bounds the pieces one answer can need. The division rounds down, so a body of two and a
      // half pieces gives 2 + 2 = 4: three to hold the text and one to spare. The maximum is taken
      // over both kinds and all sizes.
      pieces_of_the_longest =
          std::max(pieces_of_the_longest, whole.size() / metrics::history::kHistoryPieceBytes + 2);
    }
  }
  EXPECT_LE(cpu_pieces.Kept(), pieces_of_the_longest);
  EXPECT_LE(network_pieces.Kept(), pieces_of_the_longest);
  EXPECT_EQ(lines_->Count(log::Level::kError, ""), 0);
}

// What each kind stores for host 1 a minute ago.
struct KindCase {
  // The part of the path after "/api/v1/".
  std::string route;
  std::function<void()> save;
  std::function<void(http::Request&, http::Response&)> handle;
  // The table that the failure test drops; its name must then appear in the error text of the
  // answer.
  std::string table;
  // The kind as its log messages spell it, which differs from the route for "CPU" and "GPU".
  std::string label;
};

// Runs the same checks over all five kinds by describing each as a KindCase. The stored functions
// capture the fixture, so a case must not outlive the test that asked for it.
class HistoryKindsTest : public HistoryEndpointsTest {
 protected:
  std::vector<KindCase> Kinds() {
    // A function rather than a value, so the time is taken when a row is saved and follows the
    // fake clock if a test has moved it.
    auto at = [this] { return clock_.Now() - 1min; };
    return {
        {"cpu",
         [this, at] {
           ASSERT_TRUE(cpu_repo_->SaveCurrentMetricAt(ctx_, {.UsagePercent = 10}, 1, at()));
         },
         [this](auto& req, auto& resp) { cpu_->HandleCPUStats(req, resp); }, "cpu_metrics", "CPU"},
        {"memory",
         [this, at] {
           ASSERT_TRUE(memory_repo_->SaveCurrentMetricAt(
               ctx_, {.Total = 1000, .Used = 250, .UsagePercent = 25}, 1, at()));
         },
         [this](auto& req, auto& resp) { memory_->HandleMemoryStats(req, resp); }, "memory_metrics",
         "memory"},
        {"disk",
         [this, at] {
           ASSERT_TRUE(disk_repo_->SaveCurrentMetricAt(
               ctx_, {.Total = 1000, .Used = 400, .Free = 600, .UsagePercent = 40}, 1, at()));
         },
         [this](auto& req, auto& resp) { disk_->HandleDiskStats(req, resp); }, "disk_metrics",
         "disk"},
        {"network",
         [this, at] {
           network::NetworkMetric m;
           m.Interfaces.push_back({.Name = "eth0",
                                   .IPs = {"10.0.0.5"},
                                   .BytesSent = 100,
                                   .BytesRecv = 200,
                                   .SpeedKbpsSent = 8,
                                   .SpeedKbpsRecv = 16,
                                   .IsPrimary = true});
           ASSERT_TRUE(network_repo_->SaveCurrentMetricAt(ctx_, m, 1, at()));
         },
         [this](auto& req, auto& resp) { network_->HandleNetworkStats(req, resp); },
         "network_metrics", "network"},
        {"gpu",
         [this, at] {
           gpu::GPUMetric m{.UsagePercent = 30};
           m.GPUs.push_back({.Name = "card0",
                             .Vendor = "amd",
                             .Kind = "discrete",
                             .UsagePercent = 30,
                             .MemoryUsed = 1,
                             .MemoryTotal = 4});
           ASSERT_TRUE(gpu_repo_->SaveCurrentMetricAt(ctx_, m, 1, at()));
         },
         [this](auto& req, auto& resp) { gpu_->HandleGPUStats(req, resp); }, "gpu_metrics", "GPU"},
    };
  }

  // Gives the request the kind's own route, though the handler is called directly and no routing
  // takes place.
  http::Response Call(const KindCase& k, std::string_view query) {
    return Get([&](auto& req, auto& resp) { k.handle(req, resp); },
               "/api/v1/" + k.route + std::string(query));
  }
};

TEST_P(HistoryKindsTest, EveryKindAnswersItsSampleAndHistoryOrTheEmptyAnswer) {
  for (const KindCase& k : Kinds()) {
    SCOPED_TRACE(k.route);
    // Asked before anything is saved, so the empty answer is that of a known host whose table has
    // no rows.
    http::Response before = Call(k, "");
    ASSERT_EQ(before.status, 200);
    EXPECT_EQ(before.body, R"({"latest":null,"history":[]})") << "no rows yet";

    k.save();
    http::Response resp = Call(k, "?hours=1");
    ASSERT_EQ(resp.status, 200) << resp.body;
    ExpectHistoryShape(resp);
    json body = json::parse(resp.body);
    EXPECT_TRUE(body["latest"].is_object()) << body;
    ASSERT_EQ(body["history"].size(), 1u);
    EXPECT_EQ(body["history"][0]["timestamp"], FormatRFC3339(clock_.Now() - 1min));

    // The row saved above must not appear for another host, whether that host is unknown (999) or
    // registered without rows (the guest).
    EXPECT_EQ(Call(k, "?host_id=999").body, R"({"latest":null,"history":[]})");
    EXPECT_EQ(Call(k, "?hours=1&host_id=" + std::to_string(guest_)).body,
              R"({"latest":null,"history":[]})");
  }
}

// Fails the requests at two steps in turn: first the metric tables are dropped one by one while
// the host can still be found, then the hosts table, which makes the earlier step fail.
TEST_P(HistoryKindsTest, StoreFailuresAre500WithTheErrorTextAndTheKindsMessage) {
  for (const KindCase& k : Kinds()) {
    SCOPED_TRACE(k.route);
    ASSERT_TRUE(Db().Exec("DROP TABLE " + k.table));
    http::Response resp = Call(k, "");
    EXPECT_EQ(resp.status, 500);
    json body = json::parse(resp.body);
    ASSERT_EQ(body.size(), 1u) << body;
    EXPECT_NE(body["error"].get<std::string>().find(k.table), std::string::npos) << body;
    // The label is part of the message, so the count is 1 for each kind although the lines of all
    // kinds gather in the same sink.
    EXPECT_EQ(lines_->Count(log::Level::kError, "Failed to fetch latest " + k.label + " metrics"),
              1);
  }
  // The host itself cannot be looked up.
  ASSERT_TRUE(Db().Exec("DROP TABLE hosts"));
  for (const KindCase& k : Kinds()) {
    SCOPED_TRACE(k.route);
    // Without host_id the current host is looked up, with it the given one. Both ways must fail
    // alike, which gives the two log lines counted for each kind below.
    for (std::string_view query : {"", "?host_id=2"}) {
      http::Response resp = Call(k, query);
      EXPECT_EQ(resp.status, 500) << query;
      // The metric tables are gone by now too, so an error that names hosts shows that the host is
      // resolved before any metric is read.
      EXPECT_NE(json::parse(resp.body)["error"].get<std::string>().find("hosts"), std::string::npos)
          << resp.body;
    }
    EXPECT_EQ(
        lines_->Count(log::Level::kError, "Failed to resolve host for " + k.label + " metrics"), 2);
  }
}

// Parameterised tests run only for suites that are instantiated, and a derived fixture does not
// take over the instantiation of its base. Each suite name used with TEST_P therefore needs its
// own line.
KELDRA_DB_TEST_SUITE(HistoryEndpointsTest);
KELDRA_DB_TEST_SUITE(HistoryKindsTest);

using SensorsEndpointTest = HistoryEndpointsTest;

http::Response Sensors(sensors::Handler& h, std::string_view query) {
  return Get([&](auto& req, auto& resp) { h.HandleSensors(req, resp); },
             "/api/v1/sensors" + std::string(query));
}

// For this machine the backend is read during the request, and for another host the last reading
// it sent is returned. The three hosts asked about here are this machine, a guest before and after
// it sends a reading, and an unknown one.
TEST_P(SensorsEndpointTest, ThisMachineIsReadNowAndOtherHostsAnswerWhatTheySent) {
  const std::string now = FormatRFC3339(clock_.Now());
  sensor_backend_->next = {.stats = {{.SensorKey = "k10temp_tctl", .Temperature = 48.5}}};
  // All of these mean this machine: an unreadable host_id falls back to it, and hours has no
  // effect on a sensor reading.
  for (std::string query : {"", "?host_id=1", "?host_id=abc", "?hours=3"}) {
    SCOPED_TRACE(query);
    http::Response live = Sensors(*sensors_, query);
    ASSERT_EQ(live.status, 200);
    EXPECT_EQ(live.headers.Get("Content-Type"), "application/json; charset=utf-8");
    json body = json::parse(live.body);
    ASSERT_EQ(body.size(), 1u);
    // A live reading carries the time of the service's clock, so with the fake clock it can be
    // compared exactly.
    EXPECT_EQ(body["sensors"]["timestamp"], now);
    ASSERT_EQ(body["sensors"]["sensors"].size(), 1u);
    EXPECT_EQ(body["sensors"]["sensors"][0]["sensor_key"], "k10temp_tctl");
  }

  // The guest never sent a reading; this machine's live one is not its.
  const std::string guest = "?host_id=" + std::to_string(guest_);
  EXPECT_EQ(Sensors(*sensors_, guest).body, R"({"sensors":null})");
  // Stores a reading as the guest would send it. The answer must then give back the timestamp from
  // the payload and not the time at which it was stored or asked for.
  sensor_service_->IngestRemote(
      ctx_, guest_,
      R"({"timestamp":"2026-12-14T10:00:00Z","sensors":[{"sensor_key":"acpitz","temperature":31}]})");
  json stored = json::parse(Sensors(*sensors_, guest).body);
  EXPECT_EQ(stored["sensors"]["timestamp"], "2026-12-14T10:00:00Z");
  EXPECT_EQ(stored["sensors"]["sensors"][0]["sensor_key"], "acpitz");

  // An unknown host gets the same null as a host that sent nothing, and no error is logged.
  EXPECT_EQ(Sensors(*sensors_, "?host_id=999").body, R"({"sensors":null})");
  EXPECT_EQ(lines_->Count(log::Level::kError, ""), 0);
}

TEST_P(SensorsEndpointTest, AMachineWithoutSensorsAnswersAnEmptyReading) {
  // The backend reports an error instead of values. The answer is still an object with a timestamp
  // and an empty list, which differs from the null given when nothing is stored for a host.
  sensor_backend_->next = {.err = Error("no temperature sensors found")};
  json body = json::parse(Sensors(*sensors_, "").body);
  ASSERT_TRUE(body["sensors"].is_object()) << body;
  EXPECT_TRUE(body["sensors"]["timestamp"].is_string());
  EXPECT_EQ(body["sensors"]["sensors"], json::array());
}

// Walks through the steps of a request in order, breaking one at a time. Each part depends on the
// state the part before it left, so they cannot be reordered freely.
TEST_P(SensorsEndpointTest, EachFailingStepAnswers500WithItsText) {
  const std::string guest = "?host_id=" + std::to_string(guest_);
  // This machine's row is gone: a host can still be found, but not told apart from this one.
  ASSERT_TRUE(host_repo_->DeleteHostCascade(ctx_, 1));
  http::Response classify = Sensors(*sensors_, guest);
  EXPECT_EQ(classify.status, 500);
  EXPECT_EQ(classify.body, R"({"error":"record not found"})");
  EXPECT_EQ(lines_->Count(log::Level::kError, "Failed to classify host for sensors"), 1);

  // Asked for this machine, which has no row: nothing is stored for it, which is no failure.
  http::Response resolve = Sensors(*sensors_, "");
  EXPECT_EQ(resolve.status, 200);
  EXPECT_EQ(resolve.body, R"({"sensors":null})");
  EXPECT_EQ(lines_->Count(log::Level::kError, "Failed to resolve host for sensors"), 0);

  // Registering this machine again makes the classification work, so that the next request gets as
  // far as loading the stored reading, which is the step the dropped table breaks.
  ASSERT_TRUE(hosts_->RegisterOrUpdateCurrentHost(ctx_));
  ASSERT_TRUE(Db().Exec("DROP TABLE host_metric_details"));
  http::Response load = Sensors(*sensors_, guest);
  EXPECT_EQ(load.status, 500);
  EXPECT_NE(json::parse(load.body)["error"].get<std::string>().find("host_metric_details"),
            std::string::npos)
      << load.body;
  EXPECT_EQ(lines_->Count(log::Level::kError, "Failed to load stored sensors"), 1);
}

// The name is an alias for the history fixture, but its tests form a suite of their own and have
// to be instantiated under this name.
KELDRA_DB_TEST_SUITE(SensorsEndpointTest);

// Builds the expected body from JSON values and compares it with the text that HistoryBody writes,
// so the two ways of encoding a record are held to the same bytes.
template <typename T, typename H>
void ExpectBodyOfJsonValues(const std::optional<T>& latest, const std::vector<H>& rows) {
  // ordered_json keeps the order of insertion. With plain json "history" would be sorted before
  // "latest" and the text could not match.
  nlohmann::ordered_json want = nlohmann::ordered_json::object();
  want["latest"] = latest ? metrics::history::RecordJson(*latest) : nullptr;
  want["history"] = nlohmann::ordered_json::array();
  for (const H& row : rows) want["history"].push_back(metrics::history::RecordJson(row));
  // Compact output with characters beyond ASCII left unescaped. The replace handler puts a
  // replacement character where a string is not valid UTF-8; the default handler would throw.
  EXPECT_EQ(metrics::history::HistoryBody(latest, rows),
            want.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

TEST(HistoryBodyTest, RowsWrittenDirectlyAreTheTextOfTheirJsonValues) {
  // The extra 250 milliseconds give the time a fractional part, so the way timestamps write
  // fractions is compared too.
  const db::TimePoint t = clock::time_point{} + 1'765'720'000s + 250ms;
  // Values whose text is easy to get wrong: whole numbers held in a double, a fraction that does
  // not end, a very small and a very large one, and NaN, which JSON cannot express and the library
  // writes as null.
  const double odd[] = {0, 35, 1.0 / 3, 1e-7, 2.5e20, std::numeric_limits<double>::quiet_NaN()};
  std::vector<cpu::HistoricalCPUMetric> cpu_rows;
  std::vector<memory::HistoricalMemoryMetric> memory_rows;
  std::vector<disk::HistoricalDiskMetric> disk_rows;
  std::vector<gpu::HistoricalGPUMetric> gpu_rows;
  std::vector<network::NetworkHistoryPoint> network_rows;
  for (double v : odd) {
    // The NaN row is also the one without a host, so the missing host_id is covered in each row
    // type that has one.
    const std::optional<std::uint64_t> host =
        std::isnan(v) ? std::nullopt : std::optional<std::uint64_t>(3);
    // For the first value, 0, the last field becomes negative zero, whose sign the library keeps
    // in its text.
    cpu_rows.push_back({host, t, v, v / 7, v * 3, 1, -v});
    // ~0 is 18446744073709551615, the largest unsigned 64-bit value. It would turn negative if the
    // writer went through a signed type.
    memory_rows.push_back({host, t, v, 17'179'869'184, ~std::uint64_t{0}});
    disk_rows.push_back({host, t, v, 0, 512});
    gpu_rows.push_back({host, t, v, 1, 2});
    // The second interface name has a quote and a backslash, both of which must be escaped in the
    // JSON text.
    network_rows.push_back({t, {{"eth0", v, 1}, {"we\"ird\\", 0, v}}});
  }
  // A point without any interfaces, for which the writer must still produce a well-formed row.
  network_rows.push_back({t, {}});
  ExpectBodyOfJsonValues(std::optional<cpu::CPUMetric>(cpu::CPUMetric{.UsagePercent = 2}),
                         cpu_rows);
  // Neither a latest sample nor rows: the shortest body there is.
  ExpectBodyOfJsonValues(std::optional<cpu::CPUMetric>(), std::vector<cpu::HistoricalCPUMetric>{});
  ExpectBodyOfJsonValues(std::optional<memory::MemoryMetric>(), memory_rows);
  ExpectBodyOfJsonValues(std::optional<disk::DiskMetric>(), disk_rows);
  ExpectBodyOfJsonValues(std::optional<gpu::GPUMetric>(gpu::GPUMetric{}), gpu_rows);
  ExpectBodyOfJsonValues(std::optional<network::NetworkMetric>(), network_rows);
}

// Answers from a script, counting the reads, so that the order of the steps and the handling of
// each failure can be checked apart from storage.
template <typename T, typename H>
class ScriptedKind final : public metrics::kind::KindService<T, H> {
 public:
  // The members that end in Unused() are there because the interface demands them. Calling one
  // fails the test, so a handler that starts to depend on another read is noticed.
  Result<T> Collect(const Context&) override { return Unused(); }
  Status Save(const Context&, const T&, std::uint64_t) override { return Unused(); }
  Result<T> GetLatest(const Context&) override { return Unused(); }
  Result<std::vector<H>> GetHistorical(const Context&, double) override { return Unused(); }
  Status CollectAndSave(const Context&, std::uint64_t) override { return Unused(); }

  // The read is counted and its host noted before the scripted error is looked at, so a failed
  // read counts as well. Without an error the answer is a default sample, not an empty optional.
  Result<std::optional<T>> GetLatestByHost(const Context&, std::uint64_t host_id) override {
    ++latest_reads;
    asked_host = host_id;
    if (latest_error) return Fail(*latest_error);
    return std::optional<T>(T{});
  }
  Result<std::vector<H>> GetHistoricalByHost(const Context&, std::uint64_t host_id,
                                             double hours) override {
    ++history_reads;
    asked_host = host_id;
    asked_hours = hours;
    if (history_error) return Fail(*history_error);
    // Two default rows, enough for a successful answer; the tests over this kind check the
    // arguments and the errors, not the values.
    return std::vector<H>(2);
  }

  // An error stays in force for every later read until the test resets it.
  std::optional<Error> latest_error, history_error;
  int latest_reads = 0, history_reads = 0;
  // Written by both reads, so after a successful request it holds the host that the history read
  // was given.
  std::uint64_t asked_host = 0;
  double asked_hours = 0;

 private:
  // Returns the bare error type, which converts to a Result of whatever type as well as to a
  // Status, so one helper serves all the unused members.
  static std::unexpected<Error> Unused() {
    ADD_FAILURE() << "not used by the history endpoints";
    return Fail(Error("unused"));
  }
};

// Only this machine (host 1) and host 5 exist.
class TwoHosts final : public cluster::hosts::Service {
 public:
  Result<cluster::hosts::Host> GetCurrentHost(const Context& ctx) override {
    return GetHostByID(ctx, 1);
  }
  Result<cluster::hosts::Host> GetHostByID(const Context&, cluster::hosts::HostID id) override {
    // Gives the record-not-found error of the database layer, so code that tells a missing host
    // from a failed lookup sees the same error as with a real store.
    if (id != 1 && id != 5) return Fail(db::kErrRecordNotFound);
    return cluster::hosts::Host{.ID = id};
  }
  Status ApprovePendingChange(const Context&, std::string_view) override { return Unused(); }
  Result<std::vector<cluster::hosts::Host>> GetAllHosts(const Context&) override {
    return Unused();
  }
  Result<cluster::hosts::HostInfo> GetCurrentHostInfo(const Context&) override { return Unused(); }
  Result<cluster::hosts::Host> GetHostByMacAddress(const Context&, std::string_view) override {
    return Unused();
  }
  Result<std::vector<cluster::hosts::HostPendingChange>> ListPendingChanges(
      const Context&) override {
    return Unused();
  }
  Result<cluster::hosts::Host> RegisterOrUpdateCurrentHost(const Context&) override {
    return Unused();
  }
  Status RejectPendingChange(const Context&, std::string_view) override { return Unused(); }
  Status RemoveHost(const Context&, cluster::hosts::HostID) override { return Unused(); }

 private:
  static std::unexpected<Error> Unused() {
    ADD_FAILURE() << "not used by host resolution";
    return Fail(Error("unused"));
  }
};

// Runs the real handlers over scripted services and the two hosts above, with no database, so
// failures can be placed at an exact step. These handlers get no page task group and therefore
// read their history through GetHistoricalByHost.
class ScriptedHistoryTest : public ::testing::Test {
 protected:
  ScriptedHistoryTest() {
    log::Options o;
    o.to_stderr = false;
    o.level = log::Level::kDebug;
    logger_ = log::Logger(o);
    logger_.AddSink(lines_);
  }

  http::Response CPU(std::string_view query) {
    // The handler lives for one call, while the script and the counters are in cpu_ and carry over
    // from one call to the next.
    cpu::Handler h(logger_, cpu_, hosts_);
    return Get([&](auto& req, auto& resp) { h.HandleCPUStats(req, resp); },
               std::string("/api/v1/cpu") + std::string(query));
  }
  http::Response Network(std::string_view query) {
    network::Handler h(logger_, network_, hosts_);
    return Get([&](auto& req, auto& resp) { h.HandleNetworkStats(req, resp); },
               std::string("/api/v1/network") + std::string(query));
  }

  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  log::Logger logger_;
  TwoHosts hosts_;
  ScriptedKind<cpu::CPUMetric, cpu::HistoricalCPUMetric> cpu_;
  ScriptedKind<network::NetworkMetric, network::NetworkHistoryPoint> network_;
};

// Checks the numbers handed to the service, which the tests over the database can see only through
// the rows that come back. The default of 0.0833 hours is five minutes, 5 / 60 cut to four
// decimals.
TEST_F(ScriptedHistoryTest, TheWindowAndHostReachTheServiceAsParsed) {
  struct Case {
    const char* query;
    std::uint64_t host;
    double hours;
  } cases[] = {
      {"", 1, 0.0833},           {"?hours=0.5&host_id=5", 5, 0.5},
      {"?hours=48", 1, 24},      {"?hours=1e400", 1, 0.0833},
      {"?hours=nan", 1, 0.0833}, {"?hours=2&host_id=05", 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::Response resp = CPU(c.query);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(cpu_.asked_host, c.host);
    EXPECT_DOUBLE_EQ(cpu_.asked_hours, c.hours);
  }
}

TEST_F(ScriptedHistoryTest, AFailedLatestReadSkipsTheHistoryAndAFailedHistoryLeavesNoPartAnswer) {
  cpu_.latest_error = Error("database is locked");
  http::Response latest = CPU("?host_id=5");
  EXPECT_EQ(latest.status, 500);
  EXPECT_EQ(latest.body, R"({"error":"database is locked"})");
  // The latest sample is read first, and its failure ends the request before the history is asked
  // for.
  EXPECT_EQ(cpu_.history_reads, 0);
  EXPECT_EQ(lines_->Count(log::Level::kError, "Failed to fetch latest CPU metrics"), 1);

  // The first error has to be cleared, or the second request would end at the same step again and
  // not reach the history read.
  cpu_.latest_error.reset();
  cpu_.history_error = Wrap("failed to read cpu_metrics", Error("disk I/O error"));
  http::Response history = CPU("?host_id=5&hours=2");
  EXPECT_EQ(history.status, 500);
  // The text of the wrapped error is the outer message, a colon and the inner one. The body holds
  // nothing else, although the latest sample had been read by then.
  EXPECT_EQ(history.body, R"({"error":"failed to read cpu_metrics: disk I/O error"})");
  EXPECT_EQ(lines_->Count(log::Level::kError, "Failed to fetch historical CPU metrics"), 1);
  // The log line also names the window and the host, so a failure can be traced to its request.
  EXPECT_EQ(lines_->Count(log::Level::kError, "hours=2 host_id=5"), 1);
}

TEST_F(ScriptedHistoryTest, OnlyTheNetworkRouteDropsAnAbandonedRequest) {
  // The cancellation is wrapped in another error, as it would be when it comes up through a query,
  // so the handler has to look through the wrap to recognise it.
  const Error canceled = Wrap("query", Error(kErrCanceled));
  struct Case {
    std::string name;
    bool network;
    std::optional<Error> latest, history;
    int status;  // 0: nothing written
    std::string info;
  };
  // A canceled read is dropped only on the network route; the CPU route answers it with 500. A
  // passed deadline is not a cancellation and is a 500 on the network route too.
  const Case cases[] = {
      {"network, latest", true, canceled, std::nullopt, 0,
       "Client canceled request while fetching latest network metrics"},
      {"network, history", true, std::nullopt, canceled, 0,
       "Client canceled request while fetching historical network metrics"},
      {"network, deadline", true, Error(kErrDeadlineExceeded), std::nullopt, 500, ""},
      {"cpu, latest", false, canceled, std::nullopt, 500, ""},
      {"cpu, history", false, std::nullopt, canceled, 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& lines = *lines_;
    // The captured lines add up over the cases, so the number logged by one request is the
    // difference from this count.
    const int before = lines.Total();
    // Both kinds get the same script, and the case then picks the route. A nullopt also clears the
    // error left by the case before.
    network_.latest_error = cpu_.latest_error = c.latest;
    network_.history_error = cpu_.history_error = c.history;
    http::Response resp = c.network ? Network("") : CPU("");
    if (c.status == 0) {
      EXPECT_TRUE(resp.body.empty()) << resp.body;
      // With an empty body and no content type, the handler has written no answer at all, neither
      // JSON nor an error.
      EXPECT_FALSE(resp.headers.Has("Content-Type"));
      EXPECT_EQ(lines.Count(log::Level::kInfo, c.info), 1);
      EXPECT_EQ(lines.Total(), before + 1) << "one line, nothing at error level";
    } else {
      EXPECT_EQ(resp.status, c.status);
      EXPECT_TRUE(json::parse(resp.body)["error"].is_string());
    }
  }
}

// A flood of history requests queues at the gate instead of reading and encoding all at once; a
// request whose client went away while it queued reads nothing and is answered as a read cut
// short, and every answered request leaves its place to the next.
TEST_F(ScriptedHistoryTest, HistoryReadsQueueAtTheGateAndAbandonedOnesReadNothing) {
  // A single place, so one holder is enough to make every other request wait.
  Gate gate(1);
  auto serve = [&](bool network, const Context& ctx) {
    http::Request req;
    req.method = "GET";
    req.path = network ? "/api/v1/network" : "/api/v1/cpu";
    // The handler takes the context from the request, so a canceled one placed here stands for a
    // client that has gone away.
    req.Set(api::httputil::kContextKey, ctx);
    http::Response resp;
    if (network) {
      network::Handler(logger_, network_, hosts_, &gate).HandleNetworkStats(req, resp);
    } else {
      cpu::Handler(logger_, cpu_, hosts_, &gate).HandleCPUStats(req, resp);
    }
    return resp;
  };
  // The test itself takes the only place, so both requests below find the gate full.
  ASSERT_TRUE(gate.Enter(Context::Background()));
  auto [gone, cancel] = WithCancel(Context::Background());
  // Canceled before the requests are made, so waiting at the gate ends at once and the calls
  // return on this thread instead of blocking it.
  cancel();
  http::Response cpu_gone = serve(false, gone);
  EXPECT_EQ(cpu_gone.status, 500);
  // The two routes treat the failed wait as they treat a canceled read: CPU answers 500 with the
  // error text, network writes nothing.
  EXPECT_EQ(cpu_gone.body, R"({"error":"context canceled"})");
  http::Response network_gone = serve(true, gone);
  EXPECT_TRUE(network_gone.body.empty());
  EXPECT_EQ(cpu_.latest_reads + cpu_.history_reads + network_.latest_reads, 0);

  // Queued behind the holder, answered once it leaves.
  http::Response queued;
  // The response is declared before the thread that writes it, so it outlives that thread.
  std::jthread waiter([&] { queued = serve(false, Context::Background()); });
  // Holds whether or not the thread has reached the gate yet, since the place is still taken. The
  // check therefore does not depend on timing.
  EXPECT_EQ(cpu_.latest_reads, 0);
  gate.Leave();
  // Joining comes before the response and the counters are read, because until then the other
  // thread may be writing them.
  waiter.join();
  EXPECT_EQ(queued.status, 200);
  EXPECT_EQ(cpu_.history_reads, 1);
  // With one place in the gate, a request that kept it would leave the next of these waiting for
  // good.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(serve(false, Context::Background()).status, 200);
  // The canceled context cannot wait, so entering succeeds only if the place is free at this
  // moment.
  EXPECT_TRUE(gate.Enter(gone)) << "every answered request left its place";
  gate.Leave();
}

// A window of endless pages of CPU rows, read one page at a time, that fails at page
// `fail_at` when set and counts the pages it was asked for.
class EndlessCPU final
    : public metrics::kind::KindService<cpu::CPUMetric, cpu::HistoricalCPUMetric> {
 public:
  Result<cpu::CPUMetric> Collect(const Context&) override { return Fail(Error("unused")); }
  Status Save(const Context&, const cpu::CPUMetric&, std::uint64_t) override {
    return Fail(Error("unused"));
  }
  Result<cpu::CPUMetric> GetLatest(const Context&) override { return Fail(Error("unused")); }
  Result<std::vector<cpu::HistoricalCPUMetric>> GetHistorical(const Context&, double) override {
    return Fail(Error("unused"));
  }
  Status CollectAndSave(const Context&, std::uint64_t) override { return Fail(Error("unused")); }
  Result<std::optional<cpu::CPUMetric>> GetLatestByHost(const Context&, std::uint64_t) override {
    return std::optional<cpu::CPUMetric>(cpu::CPUMetric{.UsagePercent = 1});
  }
  Result<std::vector<cpu::HistoricalCPUMetric>> GetHistoricalByHost(const Context&, std::uint64_t,
                                                                    double) override {
    return Fail(Error("unused"));
  }
  // Fills each page up to the limit and leaves the cursor alone. Since a short page is what ends a
  // history, the reading goes on until the context is canceled or the scripted page fails.
  Status VisitHistoryPage(const Context& ctx, std::uint64_t, metrics::kind::HistoryCursor&,
                          std::size_t limit,
                          const metrics::kind::VisitRow<cpu::HistoricalCPUMetric>& visit) override {
    // Checked before the page is counted, so pages holds only the reads that started with a live
    // context.
    if (auto err = ctx.Err(); !err) return Fail(err.error());
    // Pages are numbered from 1, so fail_at = 4 lets three pages through and fails the fourth. A
    // fail_at of 0 means that no page fails.
    const int n = ++pages;
    if (fail_at != 0 && n == fail_at) return Fail(Error("disk I/O error"));
    for (std::size_t i = 0; i < limit; ++i) {
      visit(cpu::HistoricalCPUMetric{.HostID = 1, .Usage = static_cast<double>(i)});
    }
    return Ok();
  }

  // Atomic because the page reads count it up on another thread while the test resets and reads
  // it.
  std::atomic<int> pages{0};
  int fail_at = 0;
};

// Runs the CPU handler behind a real connection, with a page task group so that it streams. The
// server comes last among the members and so is destroyed first, before the handler, page tasks
// and gate it uses.
class StreamedHistoryTest : public ScriptedHistoryTest {
 protected:
  EndlessCPU endless_;
  Gate gate_{2};
  TaskGroup pages_{1s, 2};
  cpu::Handler handler_{logger_, endless_, hosts_, &gate_, &pages_};
  keldra::testing::LoopbackServer server_{[this](http::Request& req, http::Response& resp) {
    handler_.HandleCPUStats(req, resp);
    http::ApplyGzip(req, resp);
  }};

  // Every page read has ended and left its place at the gate.
  void ExpectProducerReleased() {
    // Wait has no time limit of its own, so it runs on a separate thread and the test polls this
    // flag, which lets reads that go on too long be reported as a failure.
    std::atomic<bool> idle{false};
    std::jthread wait([&] {
      pages_.Wait();
      idle = true;
    });
    ASSERT_TRUE(keldra::testing::Eventually([&] { return idle.load(); }))
        << "the page reads went on after the answer ended";
    // The limit of 10 seconds covers both entries below, so a place that was not given back fails
    // the test instead of blocking it.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    // The gate has two places. Getting both at the same time shows that no page read still holds
    // one; getting one would not.
    ASSERT_TRUE(gate_.Enter(ctx));
    ASSERT_TRUE(gate_.Enter(ctx)) << "a page read kept its place at the gate";
    // Both places go back, because the tests call this after each round and the next request needs
    // them.
    gate_.Leave();
    gate_.Leave();
  }
};

// A client that goes away part-way stops the reading at once: the pages stop, their thread and
// their place at the gate are free again, and nothing is logged as a failure.
TEST_F(StreamedHistoryTest, AClientThatGoesAwayStopsThePageReads) {
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    // The history has no end, so after 64 KiB the server is still sending and the client's close
    // falls in the middle of the answer.
    WireAnswer got = Fetch(server_.Port(), "/api/v1/cpu?hours=24", gzip, 64 * 1024);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.Header("transfer-encoding"), "chunked");
    ExpectProducerReleased();
  }
  // Checked once after both rounds, when the page reads are known to have ended and can log
  // nothing more.
  EXPECT_EQ(lines_->Count(log::Level::kError, ""), 0);
}

// A read that fails after the answer started cannot become a 500 any more: the answer ends
// without its last chunk, so that the client can tell it is incomplete, and the failure is
// logged once, as a failed read before the answer would be.
TEST_F(StreamedHistoryTest, AFailedPageCutsTheAnswerShortAndIsLoggedOnce) {
  // Three pages succeed before the failure, so the 200 and the first chunks are already on their
  // way when it happens.
  endless_.fail_at = 4;
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    const int before = lines_->Count(log::Level::kError, "Failed to fetch historical CPU metrics");
    // The count starts again for each round, or the fourth page of the second request would not be
    // number 4. The check at the end of the round before has made sure that no page read is still
    // counting.
    endless_.pages = 0;
    WireAnswer got = Fetch(server_.Port(), "/api/v1/cpu?hours=24&host_id=5", gzip);
    EXPECT_EQ(got.status, 200);
    EXPECT_FALSE(got.complete) << "a cut answer must not end like a whole one";
    // Exactly four: the failed page is not tried again and none is read after it.
    EXPECT_EQ(endless_.pages.load(), 4);
    EXPECT_EQ(lines_->Count(log::Level::kError, "Failed to fetch historical CPU metrics"),
              before + 1);
    // The line carries the window and host of the request, the same details as when the history
    // fails before the answer has started.
    EXPECT_EQ(lines_->Count(log::Level::kError, "hours=24 host_id=5"), before + 1);
    ExpectProducerReleased();
  }
}

}  // namespace
}  // namespace keldra::metrics
