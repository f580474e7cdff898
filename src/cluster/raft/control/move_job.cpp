// A move of this node, run apart from the request that asked for it: the request gets an answer
// in time whatever becomes of the move, and the move's outcome is read afterwards.
#include "cluster/raft/control/move_job.h"

#include <algorithm>

#include "api/httputil/respond.h"
#include "cluster/raft/control/handler.h"
#include "cluster/raft/control/reattach.h"
#include "lib/base/timefmt.h"

namespace keldra::cluster::raft::control {

using api::httputil::WriteError;
using api::httputil::WriteJSON;

MoveJob::~MoveJob() {
  cancel_.Cancel();
  if (thread_.joinable()) thread_.join();
}

bool MoveJob::Start(std::string addr, Run run) {
  std::lock_guard starting(start_mu_);
  std::unique_lock lock(mu_);
  if (last_.running) return false;
  // The thread of the move before has ended (it cleared `running` as its last step).
  if (thread_.joinable()) {
    lock.unlock();
    thread_.join();
    lock.lock();
    if (last_.running) return false;
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel_ = std::move(cancel);
  last_ = Outcome{.running = true,
                  .none = false,
                  .addr = std::move(addr),
                  .started = std::chrono::system_clock::now()};
  thread_ = std::jthread([this, ctx, run = std::move(run)] {
    auto result = run(ctx);
    std::lock_guard done(mu_);
    last_.result = std::move(result);
    last_.ended = std::chrono::system_clock::now();
    last_.running = false;
    ended_.notify_all();
  });
  return true;
}

bool MoveJob::WaitUntil(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return ended_.wait_until(lock, until, [this] { return !last_.running; });
}

MoveJob::Outcome MoveJob::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

namespace {

using json = nlohmann::ordered_json;

// The answer is written this long before the server's write deadline; a request without one
// waits at most kMoveAnswerWait.
constexpr auto kAnswerMargin = std::chrono::seconds(10);
constexpr auto kMoveAnswerWait = std::chrono::seconds(45);
constexpr auto kMoveAnswerLeast = std::chrono::seconds(1);

std::chrono::steady_clock::time_point AnswerBy(const http::Request& req) {
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = req.write_deadline.Get();
  if (deadline == std::chrono::steady_clock::time_point{}) return now + kMoveAnswerWait;
  return std::max(deadline - kAnswerMargin, now + kMoveAnswerLeast);
}

// The status a finished move is answered with: 400 for one refused before anything changed (or
// whose layer could not start again anywhere), 503 for one the leader refused for voters that do
// not answer (undone here; asked again once they answer), 502 for one undone otherwise, 200 for
// one made.
int StatusOf(const Result<json>& result) {
  if (!result) return 400;
  if (result->value("code", "") == kCodeVotersUnreachable) return 503;
  return result->value("reverted", false) ? 502 : 200;
}

json BodyOf(const Result<json>& result) {
  return result ? *result : json{{"error", result.error().Message()}};
}

}  // namespace

void Handler::Reattach(http::Request& req, http::Response& res) {
  if (!deps_.reattach) return WriteError(res, 503, "reattach not wired");
  const json body = json::parse(req.body, nullptr, false);
  std::string addr;
  if (body.is_object() && body.contains("raft_addr") && body["raft_addr"].is_string()) {
    addr = body["raft_addr"].get<std::string>();
  }
  auto under_way = [&res] {
    res.headers.Set("Retry-After", std::to_string(kMoveRetryAfter.count()));
    api::httputil::WriteErrorWith(res, 409, "move_in_progress",
                                  "reattach: a move of this node is under way; follow it at GET " +
                                      std::string(kReattachFollowPath),
                                  {{"follow", std::string(kReattachFollowPath)}});
  };
  // A move under way is the answer before any check: the voters it left silent for a moment
  // are no reason to give.
  if (moves_->Last().running) return under_way();
  if (!CheckMoveMayCommit(req, res)) return;
  if (!moves_->Start(addr, [reattach = deps_.reattach, addr](const Context& ctx) {
        return reattach(ctx, addr);
      })) {
    return under_way();
  }
  if (!moves_->WaitUntil(AnswerBy(req))) {
    // Answered before the server would close the connection: the move goes on, and ends (made,
    // or undone with the node back at its address) without anyone waiting for it.
    const MoveJob::Outcome now = moves_->Last();
    return WriteJSON(
        res, 202,
        {{"state", "running"},
         {"raft_addr", now.addr},
         {"started_at", FormatRFC3339(now.started)},
         {"follow", std::string(kReattachFollowPath)},
         {"message",
          "The move is still under way (the cluster has not committed it yet); it ends in the "
          "background — made, or undone with this node back at its address — and GET " +
              std::string(kReattachFollowPath) + " tells how it ended"}});
  }
  const MoveJob::Outcome done = moves_->Last();
  if (!done.result) return WriteError(res, 500, "reattach: the move left no outcome");
  // A move the cluster did not take was undone: the answer says so, and where the node is.
  const int status = StatusOf(*done.result);
  if (status == 503) res.headers.Set("Retry-After", std::to_string(kMoveRetryAfter.count()));
  WriteJSON(res, status, BodyOf(*done.result));
}

void Handler::ReattachOutcome(http::Request&, http::Response& res) {
  const MoveJob::Outcome last = moves_->Last();
  if (last.none) return WriteJSON(res, 200, {{"state", "none"}});
  json out = {{"state", last.running ? "running" : "done"},
              {"raft_addr", last.addr},
              {"started_at", FormatRFC3339(last.started)}};
  if (last.result) {
    out["ended_at"] = FormatRFC3339(last.ended);
    out["status"] = StatusOf(*last.result);
    out["result"] = BodyOf(*last.result);
  }
  WriteJSON(res, 200, out);
}

}  // namespace keldra::cluster::raft::control
