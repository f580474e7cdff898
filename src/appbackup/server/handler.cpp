/*
 * Turns requests for application backups into calls of the backup service or the repository store,
 * and writes their results as JSON. The helpers in front decode bodies, path names and query
 * numbers; a handler answers and returns at the first of them that fails. Handlers whose call may
 * run restic extend the write deadline before making that call. Work that is only queued answers
 * 202 with its run, while finished work answers 200 or 204. ErrorStatus maps service errors to a
 * status; some routes fix their own status instead.
 */
#include "appbackup/server/handler.h"

#include <charconv>

#include "api/httputil/respond.h"
#include "appbackup/install.h"
#include "lib/record/checked.h"
#include "lib/record/json.h"

namespace keldra::appbackup::server {

namespace {

using api::httputil::RequestContext;
using api::httputil::WriteError;
using api::httputil::WriteJSON;

struct UpdateBody {
  std::vector<ServiceTarget> targets;
};
constexpr auto Fields(record::Of<UpdateBody>) {
  return std::tuple{record::F("targets", &UpdateBody::targets)};
}

struct SnapshotBody {
  std::string snapshot_id;
};
constexpr auto Fields(record::Of<SnapshotBody>) {
  return std::tuple{record::F("snapshot_id", &SnapshotBody::snapshot_id)};
}

// The body as a JSON object of the expected shape; what is wrong with it otherwise.
template <typename T>
Result<T> DecodeBody(const http::Request& req) {
  // Two separate refusals: a body such as [1] fails here because it is no object, and an object
  // with wrong fields fails in ReadChecked. An empty object passes both for SnapshotBody, so the
  // service has to refuse the empty id.
  auto j = ParseBodyObject(req.body);
  if (!j) return Fail(j.error());
  T out;
  if (auto st = record::ReadChecked(*j, out); !st) return Fail(st.error());
  return out;
}

// A route that runs restic answers once restic is done or its call's own limit has passed, after
// installing restic first where none is installed yet: the server's general write deadline
// (about a minute) would answer 503 while restic still runs, and the work would go on unseen.
void AllowRestic(http::Request& req, std::chrono::nanoseconds work) {
  // Time left to write the answer after both limits have been used up.
  constexpr std::chrono::seconds kAnswerRoom{15};
  // The limits add up because install and work run one after the other. This must be called before
  // the work starts, since a deadline that has already passed cannot save the answer.
  req.ExtendWriteDeadline(kResticInstallLimit + work + kAnswerRoom);
}

// Gives 0 for a host id that is absent, signed, too large or followed by other text, so the
// service sees one value for all of these. "7" gives 7; "7x" gives 0, because parsing stops before
// the x.
std::uint64_t HostID(const http::Request& req) {
  std::string text = req.QueryOr("host_id");
  std::uint64_t id = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  return ec == std::errc() && p == text.data() + text.size() ? id : 0;
}

int Limit(const http::Request& req) {
  std::string text = req.QueryOr("limit");
  int n = 0;
  // A parse that ends before the last character counts as no limit: "50" gives 50, while "50a" and
  // an empty text give 0.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && p == text.data() + text.size() ? n : 0;
}

// A name from the path, refused before it reaches the service when it cannot be one.
Result<std::string> Name(const http::Request& req, std::string_view param, std::string_view what) {
  std::string name(req.Param(param));
  if (name.empty()) return Failf("{} is empty", what);
  // The bound is inclusive: 255 bytes pass and 256 are refused. Whether the name has a valid form
  // is left to the service.
  if (name.size() > kMaxNameLength) {
    return Failf("{} is longer than {} characters", what, kMaxNameLength);
  }
  return name;
}

void WriteFailure(http::Response& resp, const Error& err) {
  WriteError(resp, ErrorStatus(err), err.Message());
}

void WriteRun(http::Response& resp, const Result<RunEntity>& run) {
  if (!run) return WriteFailure(resp, run.error());
  // 202 rather than 200, because the run is only queued; its progress is read later through
  // HandleRuns.
  WriteJSON(resp, 202, record::ToJson(*run));
}

template <typename T>
record::OrderedJson List(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  record::OrderedJson out = record::OrderedJson::array();
  for (const T& item : items) out.push_back(record::ToJson(item));
  return out;
}

}  // namespace

int ErrorStatus(const Error& err) {
  // The conflicts are tested first, so an error that matches one of them and also a later sentinel
  // answers 409.
  for (const Sentinel* s : {&kErrNoRepository, &kErrNoController, &kErrOtherNode, &kErrOwnStack,
                            &kErrJobBusy, &kErrRepoNotWritable, &kErrBlocked}) {
    if (err.Is(*s)) return 409;
  }
  if (err.Is(kErrNotFound)) return 404;
  if (err.Is(kErrBadRequest)) return 400;
  // What matches no sentinel counts as the server's own failure, so a new kind of refusal needs a
  // sentinel above to avoid a 500.
  return 500;
}

void Handler::HandleStatus(http::Request& req, http::Response& resp) {
  // Having no repository is a state to report and not a failure, so this route answers 200 then
  // too.
  WriteJSON(resp, 200, StatusJson(repos_.Readiness(RequestContext(req))));
}

void Handler::HandleSaveRepo(http::Request& req, http::Response& resp) {
  auto body = DecodeRepoRequest(req.body);
  if (!body) return WriteError(resp, 400, body.error().Message());
  // Comes after decoding, so a malformed body is refused without a longer deadline.
  AllowRestic(req, kRepoTestLimit);
  auto saved = repos_.Save(RequestContext(req), *body);
  if (!saved) {
    logger_.Error("appbackup: save repository failed", {{"error", saved.error()}});
    // Every failure to save answers 400, whatever its cause; the log entry above is what the
    // server keeps of it.
    return WriteError(resp, 400, saved.error().Message());
  }
  // Answers the same shape as HandleStatus, so the client sees the new state without asking again.
  WriteJSON(resp, 200, StatusJson(*saved));
}

void Handler::HandleTestRepo(http::Request& req, http::Response& resp) {
  auto body = DecodeRepoRequest(req.body);
  if (!body) return WriteError(resp, 400, body.error().Message());
  AllowRestic(req, kRepoTestLimit);
  if (auto st = repos_.Test(RequestContext(req), *body); !st) {
    return WriteError(resp, 400, st.error().Message());
  }
  WriteJSON(resp, 200, {{"ok", true}});
}

void Handler::HandleRepoStats(http::Request& req, http::Response& resp) {
  AllowRestic(req, kStatsLimit);
  auto stats = service_.Stats(RequestContext(req));
  if (!stats) return WriteFailure(resp, stats.error());
  WriteJSON(resp, 200, record::ToJson(*stats));
}

void Handler::HandleDeleteRepo(http::Request& req, http::Response& resp) {
  // Deleting where no repository is configured succeeds, so repeating the request answers 204
  // again.
  if (auto st = repos_.Delete(RequestContext(req)); !st) {
    return WriteError(resp, 500, st.error().Message());
  }
  resp.status = 204;
}

void Handler::HandleVersions(http::Request& req, http::Response& resp) {
  // An image that is not given is passed on as an empty reference, which the service refuses; that
  // and other lookup failures answer 400.
  auto tags = service_.Versions(RequestContext(req), req.QueryOr("image"));
  if (!tags) return WriteError(resp, 400, tags.error().Message());
  WriteJSON(resp, 200, {{"tags", *tags}});
}

void Handler::HandleDeleteSnapshot(http::Request& req, http::Response& resp) {
  auto id = Name(req, "snapshot_id", "snapshot id");
  if (!id) return WriteError(resp, 400, id.error().Message());
  AllowRestic(req, kForgetLimit);
  // An id of the wrong form, such as "not-hex", passes Name and is refused by the service, which
  // WriteFailure turns into 400.
  if (auto st = service_.DeleteSnapshot(RequestContext(req), *id); !st) {
    return WriteFailure(resp, st.error());
  }
  resp.status = 204;
}

void Handler::HandleCatalog(http::Request& req, http::Response& resp) {
  AllowRestic(req, kCatalogLimit);
  auto list = service_.Catalog(RequestContext(req));
  if (!list) return WriteFailure(resp, list.error());
  WriteJSON(resp, 200, {{"snapshots", List(*list)}});
}

void Handler::HandleMoves(http::Request& req, http::Response& resp) {
  auto moves = service_.Moves(RequestContext(req));
  if (!moves) return WriteError(resp, 500, moves.error().Message());
  WriteJSON(resp, 200, {{"moves", List(*moves)}});
}

void Handler::HandleCheckRestoreTo(http::Request& req, http::Response& resp) {
  AllowRestic(req, kCatalogLimit);
  auto check = service_.CheckRestoreTo(RequestContext(req), req.QueryOr("snapshot_id"));
  if (!check) return WriteFailure(resp, check.error());
  WriteJSON(resp, 200, record::ToJson(*check));
}

void Handler::HandleRestoreTo(http::Request& req, http::Response& resp) {
  auto body = DecodeBody<SnapshotBody>(req);
  if (!body) return WriteError(resp, 400, body.error().Message());
  // Queueing the restore gets the same allowance as HandleCheckRestoreTo, although the restore
  // itself runs after the answer.
  AllowRestic(req, kCatalogLimit);
  auto run = service_.RestoreTo(RequestContext(req), body->snapshot_id);
  // Whatever else kept it from being queued is something about this node or the snapshot that
  // the administrator has to look at.
  if (!run) {
    // A 404 or 400 stays as it is and only the fallback 500 becomes 409, which is why this handler
    // does not go through WriteRun.
    int status = ErrorStatus(run.error());
    return WriteError(resp, status == 500 ? 409 : status, run.error().Message());
  }
  WriteJSON(resp, 202, record::ToJson(*run));
}

void Handler::HandleStop(http::Request& req, http::Response& resp) {
  auto project = Name(req, "project", "project");
  if (!project) return WriteError(resp, 400, project.error().Message());
  WriteRun(resp, service_.StopProject(RequestContext(req), *project));
}

void Handler::HandlePlan(http::Request& req, http::Response& resp) {
  auto project = Name(req, "project", "project");
  if (!project) return WriteError(resp, 400, project.error().Message());
  auto plan = service_.MakePlanFor(RequestContext(req), HostID(req), *project);
  // Any failure to make a plan answers 404, without going through ErrorStatus.
  if (!plan) return WriteError(resp, 404, plan.error().Message());
  WriteJSON(resp, 200, record::ToJson(*plan));
}

void Handler::HandleSnapshots(http::Request& req, http::Response& resp) {
  auto project = Name(req, "project", "project");
  if (!project) return WriteError(resp, 400, project.error().Message());
  AllowRestic(req, kListLimit);
  auto list = service_.Snapshots(RequestContext(req), *project);
  if (!list) return WriteFailure(resp, list.error());
  WriteJSON(resp, 200, {{"snapshots", List(*list)}});
}

void Handler::HandleRuns(http::Request& req, http::Response& resp) {
  auto project = Name(req, "project", "project");
  if (!project) return WriteError(resp, 400, project.error().Message());
  // Both numbers are 0 when they are not given, and the service chooses what that means.
  auto runs = service_.Runs(RequestContext(req), HostID(req), *project, Limit(req));
  if (!runs) return WriteError(resp, 500, runs.error().Message());
  WriteJSON(resp, 200, {{"runs", List(*runs)}});
}

void Handler::HandleBackup(http::Request& req, http::Response& resp) {
  auto project = Name(req, "project", "project");
  if (!project) return WriteError(resp, 400, project.error().Message());
  // No deadline is extended here: the service only queues the job, and the controller carries it
  // out after the answer.
  WriteRun(resp, service_.Backup(RequestContext(req), HostID(req), *project));
}

void Handler::HandleUpdate(http::Request& req, http::Response& resp) {
  auto project = Name(req, "project", "project");
  if (!project) return WriteError(resp, 400, project.error().Message());
  auto body = DecodeBody<UpdateBody>(req);
  if (!body) return WriteError(resp, 400, body.error().Message());
  // An empty list of targets decodes without error and is refused by the service with 400.
  WriteRun(resp, service_.Update(RequestContext(req), HostID(req), *project, body->targets));
}

void Handler::HandleRestore(http::Request& req, http::Response& resp) {
  auto project = Name(req, "project", "project");
  if (!project) return WriteError(resp, 400, project.error().Message());
  auto body = DecodeBody<SnapshotBody>(req);
  if (!body) return WriteError(resp, 400, body.error().Message());
  WriteRun(resp, service_.Restore(RequestContext(req), HostID(req), *project, body->snapshot_id));
}

}  // namespace keldra::appbackup::server
