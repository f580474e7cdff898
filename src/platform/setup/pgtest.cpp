#include "platform/setup/pgtest.h"

#include <libpq-fe.h>
#include <poll.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "lib/base/strings.h"
#include "lib/db/libpq.h"
#include "lib/httpclient/host_check.h"
#include "lib/httpclient/httpclient.h"

namespace keldra::platform::setup {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ConnCloser {
  const db::LibPq* pq;
  void operator()(PGconn* conn) const { pq->finish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;

std::string ConnError(const db::LibPq& pq, PGconn* conn) {
  return std::string(strings::TrimRight(conn ? pq.error_message(conn) : "out of memory"));
}

// Waits until the socket is ready for `events` or the deadline passes.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n > 0) return true;
  }
}

// The hosts a connection text names go through the gate of every address a user types, before
// libpq dials any of them: a database test must not reach the instance's metadata service. A
// text libpq cannot read passes here and fails in the connection with libpq's own reason.
Status CheckDSNHosts(const db::LibPq& pq, const std::string& dsn) {
  PQconninfoOption* options = pq.conninfo_parse(dsn.c_str(), nullptr);
  if (options == nullptr) return Ok();
  std::unique_ptr<PQconninfoOption, decltype(pq.conninfo_free)> owned(options, pq.conninfo_free);
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string_view key = o->keyword;
    if (key != "host" && key != "hostaddr") continue;
    for (std::string_view one : strings::Split(o->val, ",")) {
      one = strings::Trim(one);
      // Empty, or a socket directory (or an abstract socket): a local socket, no address.
      if (one.empty() || one.starts_with('/') || one.starts_with('@')) continue;
      if (key == "hostaddr" && !httpclient::NotLinkLocalOrMetadata(one)) {
        const Sentinel& refused = httpclient::kErrAddressRefused;
        return Fail(WrapAs(refused, fmt::format("{}: {}", one, refused.Message()), Error(refused)));
      }
      if (auto st = httpclient::CheckHostAddresses(one); !st) return st;
    }
  }
  return Ok();
}

}  // namespace

Status TestPostgresDSN(const Context& ctx, std::string_view dsn) {
  auto loaded = db::LoadLibpq();
  if (!loaded) return Fail(loaded.error());
  const db::LibPq& pq = **loaded;
  Clock::time_point deadline = Clock::now() + 5s;
  if (auto remaining = ctx.Remaining()) deadline = std::min(deadline, Clock::now() + *remaining);
  const std::string text(dsn);
  if (auto st = CheckDSNHosts(pq, text); !st) return st;
  // The connection text is handed over as one expanded parameter, never pasted into another
  // string, so nothing in it can change what else is asked.
  const char* keys[] = {"dbname", nullptr};
  const char* values[] = {text.c_str(), nullptr};
  Conn conn(pq.connect_start_params(keys, values, 1), ConnCloser{&pq});
  if (!conn || pq.status(conn.get()) == CONNECTION_BAD) {
    return Failf("{}", ConnError(pq, conn.get()));
  }
  for (;;) {
    PostgresPollingStatusType st = pq.connect_poll(conn.get());
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return Failf("{}", ConnError(pq, conn.get()));
    const short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (!WaitFor(pq.socket(conn.get()), events, deadline) || ctx.Done()) {
      return Failf("connecting to the database timed out");
    }
  }
  if (!pq.send_query(conn.get(), "SELECT 1")) return Failf("{}", ConnError(pq, conn.get()));
  for (;;) {
    if (!pq.consume_input(conn.get())) return Failf("{}", ConnError(pq, conn.get()));
    if (!pq.is_busy(conn.get())) break;
    if (!WaitFor(pq.socket(conn.get()), POLLIN, deadline) || ctx.Done()) {
      return Failf("the database did not answer in time");
    }
  }
  Status result = Ok();
  while (PGresult* res = pq.get_result(conn.get())) {
    if (pq.result_status(res) != PGRES_TUPLES_OK && result) {
      result = Failf("{}", strings::TrimRight(pq.result_error_message(res)));
    }
    pq.clear(res);
  }
  return result;
}

}  // namespace keldra::platform::setup
