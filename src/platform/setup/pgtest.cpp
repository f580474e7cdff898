#include "platform/setup/pgtest.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "lib/base/strings.h"

namespace keldra::platform::setup {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;

std::string ConnError(PGconn* conn) {
  return std::string(strings::TrimRight(conn ? PQerrorMessage(conn) : "out of memory"));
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

}  // namespace

Status TestPostgresDSN(const Context& ctx, std::string_view dsn) {
  Clock::time_point deadline = Clock::now() + 5s;
  if (auto remaining = ctx.Remaining()) deadline = std::min(deadline, Clock::now() + *remaining);
  const std::string text(dsn);
  // The connection text is handed over as one expanded parameter, never pasted into another
  // string, so nothing in it can change what else is asked.
  const char* keys[] = {"dbname", nullptr};
  const char* values[] = {text.c_str(), nullptr};
  Conn conn(PQconnectStartParams(keys, values, 1));
  if (!conn || PQstatus(conn.get()) == CONNECTION_BAD) return Failf("{}", ConnError(conn.get()));
  for (;;) {
    PostgresPollingStatusType st = PQconnectPoll(conn.get());
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return Failf("{}", ConnError(conn.get()));
    const short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (!WaitFor(PQsocket(conn.get()), events, deadline) || ctx.Done()) {
      return Failf("connecting to the database timed out");
    }
  }
  if (!PQsendQuery(conn.get(), "SELECT 1")) return Failf("{}", ConnError(conn.get()));
  for (;;) {
    if (!PQconsumeInput(conn.get())) return Failf("{}", ConnError(conn.get()));
    if (!PQisBusy(conn.get())) break;
    if (!WaitFor(PQsocket(conn.get()), POLLIN, deadline) || ctx.Done()) {
      return Failf("the database did not answer in time");
    }
  }
  Status result = Ok();
  while (PGresult* res = PQgetResult(conn.get())) {
    if (PQresultStatus(res) != PGRES_TUPLES_OK && result) {
      result = Failf("{}", strings::TrimRight(PQresultErrorMessage(res)));
    }
    PQclear(res);
  }
  return result;
}

}  // namespace keldra::platform::setup
