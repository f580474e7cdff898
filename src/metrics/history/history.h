#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/httputil/respond.h"
#include "cluster/hosts/service.h"
#include "lib/base/context.h"
#include "lib/base/tasks.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"
#include "lib/record/json_text.h"
#include "metrics/history/history_stream.h"
#include "metrics/history/kind_handler.h"
#include "metrics/kind/service.h"

// The history endpoints of the metric kinds with a table (cpu, memory, disk, gpu, network): the
// newest sample of one host and its samples of the last few hours, in one answer.
namespace keldra::metrics::history {

// What one kind's endpoint says when a step fails.
struct HistoryRoute {
  std::string_view module;  // the kind, as the metric code logs it
  std::string_view resolve_failed;
  std::string_view latest_failed;
  std::string_view history_failed;
  // The kind's answer for a host id that names no host.
  nlohmann::ordered_json (*empty)();
  // Set for a kind whose reads stop when the client goes away: such a read is logged at info
  // level with these lines and gets no answer at all.
  std::string_view latest_canceled;
  std::string_view history_canceled;
};

// The host and window a history request asks for, once the host is known to exist.
struct HistoryQuery {
  Context ctx;
  std::uint64_t host_id = 0;
  double hours = 0;
};

// Reads `hours` and `host_id` and resolves the host. When the host is unknown or its lookup
// fails the answer is written here and nothing is returned.
std::optional<HistoryQuery> ResolveHistoryQuery(const log::Logger& logger,
                                                cluster::hosts::Service& hosts,
                                                const HistoryRoute& route, const http::Request& req,
                                                http::Response& resp);

// The error-level line of a failed history read.
void LogHistoryFailure(const log::Logger& logger, const HistoryRoute& route,
                       const HistoryQuery& query, const Error& err);

// Answers a failed read: 500 with the error's text after one error-level line, or, for a read
// the client abandoned on a kind that allows it, one info-level line and no answer.
void AnswerReadFailure(const log::Logger& logger, const HistoryRoute& route, bool history,
                       const HistoryQuery& query, const Error& err, http::Response& resp);

// A record's JSON: the kind's ToJson when it has one, else its to_json.
template <typename V>
nlohmann::ordered_json RecordJson(const V& v) {
  if constexpr (requires { ToJson(v); }) {
    return ToJson(v);
  } else {
    return nlohmann::ordered_json(v);
  }
}

// Appends the record's JSON text to `out`: written directly where the kind can (its history
// rows), else through its json value.
template <typename V>
void AppendRecord(std::string& out, const V& v) {
  if constexpr (requires { AppendJson(out, v); }) {
    AppendJson(out, v);
  } else {
    out += record::DumpLenient(RecordJson(v));
  }
}

// The answer up to its first history row: {"latest":<the sample or null>,"history":[
template <typename T>
std::string HistoryHead(const std::optional<T>& latest) {
  std::string out = "{\"latest\":";
  if (latest) {
    AppendRecord(out, *latest);
  } else {
    out += "null";
  }
  out += ",\"history\":[";
  return out;
}

// {"latest": the sample or null, "history": [rows, oldest first]}.
template <typename T, typename H>
std::string HistoryBody(const std::optional<T>& latest, const std::vector<H>& history) {
  HistoryText text(HistoryHead(latest));
  for (const H& row : history) text.AddRow([&](std::string& out) { AppendRecord(out, row); });
  return text.Whole();
}

// The whole endpoint: resolve the host, read its newest sample, then its window, and answer both
// or the first failure. The reads and the encoding wait for a place at `pools.heavy_reads` when
// given; a request whose client goes away while it waits is answered as a read cut short.
//
// With `pools.pages`, a window longer than one page is streamed: the newest sample and the first
// page are read before the answer starts, so their failures are answered as ever, and the rest is
// read a page at a time on a thread of `pools.pages`, each page inside `pools.heavy_reads` again;
// the answer counts in `pools.streams` until it ends. Its pieces come from `pools.pieces` when
// given. A HEAD request is answered whole, since its Content-Length must be the body's.
template <typename T, typename H>
void ServeHistory(const log::Logger& logger, metrics::kind::KindService<T, H>& service,
                  cluster::hosts::Service& hosts, const HistoryRoute& route,
                  const http::Request& req, http::Response& resp, const HistoryPools& pools = {}) {
  auto query = ResolveHistoryQuery(logger, hosts, route, req, resp);
  if (!query) return;
  if (pools.heavy_reads != nullptr && !pools.heavy_reads->Enter(query->ctx)) {
    auto ended = query->ctx.Err();
    return AnswerReadFailure(logger, route, true, *query,
                             ended ? Error(kErrCanceled) : ended.error(), resp);
  }
  struct Leave {
    Gate* gate;
    ~Leave() {
      if (gate != nullptr) gate->Leave();
    }
  } leave{pools.heavy_reads};
  auto latest = service.GetLatestByHost(query->ctx, query->host_id);
  if (!latest) return AnswerReadFailure(logger, route, false, *query, latest.error(), resp);
  if (pools.pages == nullptr || req.method == "HEAD") {
    auto history = service.GetHistoricalByHost(query->ctx, query->host_id, query->hours);
    if (!history) return AnswerReadFailure(logger, route, true, *query, history.error(), resp);
    return resp.SetJSON(200, HistoryBody(*latest, *history));
  }

  auto text = std::make_unique<HistoryText>(HistoryHead(*latest), pools.pieces);
  // The pages read back to back keep one connection (and its prepared statement). A page's rows
  // are taken off the connection first and encoded after it is lent to any read that waits for
  // one: the read connections are few, and encoding costs more than reading.
  struct Pages {
    metrics::kind::HistoryCursor cursor;
    std::vector<H> rows;
  };
  auto pages = std::make_shared<Pages>();
  pages->cursor.hours = query->hours;
  auto next_page = [&service, host_id = query->host_id, pages](const Context& ctx, HistoryText& out,
                                                               bool& done) -> Status {
    auto& [cursor, rows] = *pages;
    const std::size_t limit = cursor.since ? kHistoryLaterPageRows : kHistoryPageRows;
    rows.clear();
    rows.reserve(limit);
    auto st = service.VisitHistoryPage(ctx, host_id, cursor, limit,
                                       [&](const H& row) { rows.push_back(row); });
    if (!st) return st;
    done = cursor.done;
    if (done) {
      cursor.Rest();
    } else {
      cursor.Share();
    }
    for (const H& row : rows) out.AddRow([&](std::string& buf) { AppendRecord(buf, row); });
    return st;
  };
  bool done = false;
  auto first = next_page(query->ctx, *text, done);
  // The rest of the answer is read on another thread, once the client has taken the start.
  pages->cursor.Rest();
  if (!first) return AnswerReadFailure(logger, route, true, *query, first.error(), resp);
  if (done) return resp.SetJSON(200, text->Whole());
  resp.status = 200;
  resp.headers.Set("Content-Type", "application/json; charset=utf-8");
  StartHistoryStream(
      {.stream = resp.StartStream(),
       .text = std::move(text),
       .next_page = std::move(next_page),
       .rest = [pages] { pages->cursor.Rest(); },
       .pages = pools.pages,
       .gate = pools.heavy_reads,
       .pool = pools.pieces,
       .on_failure = [logger, &route,
                      q = *query](const Error& err) { LogHistoryFailure(logger, route, q, err); },
       .in_flight = pools.streams != nullptr ? pools.streams->Hold() : nullptr});
}

}  // namespace keldra::metrics::history
