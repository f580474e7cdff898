/*
 * Answers the gateway's administrator endpoints by turning each request into one or two service
 * calls and the result into JSON. A handler first binds the body or the query and answers 400
 * itself when that fails; after that the service decides, and its errors mostly go through
 * Handler::Fail, which picks the status. Files and DockerNetworks differ: they answer 200 and put
 * the error's text beside an empty list. Import also takes a turn shared by all imports before it
 * reads its body.
 */
#include "gateway/engine/handler.h"

#include <cmath>

#include "api/httputil/query.h"
#include "api/httputil/respond.h"
#include "auth/middleware/auth.h"
#include "cluster/raft/replicator.h"
#include "gateway/engine/errors.h"
#include "lib/base/strings.h"
#include "lib/db/database.h"
#include "lib/record/json.h"
#include "platform/runtimetune/release.h"

namespace keldra::gateway::engine {

using api::httputil::RequestContext;
using api::httputil::WriteError;
using api::httputil::WriteJSON;

namespace {

// A request body as one JSON object, or nothing when it is missing or malformed.
std::optional<nlohmann::json> BodyObject(const http::Request& req) {
  // The false turns exceptions off, so malformed text gives a discarded value. Valid JSON that is
  // not an object, such as [], is refused too, which lets callers look up members without checking
  // again.
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// The signed-in user's e-mail, as the access check left it.
std::string CallerEmail(const http::Request& req) {
  // Get hands back a pointer that is null when no e-mail was left on the request; the caller then
  // sees an empty string.
  const auto* email = req.Get<std::string>(auth::middleware::kUserEmailKey);
  return email != nullptr ? *email : std::string();
}

nlohmann::ordered_json AutoBlockJson(const AutoBlockConfig& p) {
  nlohmann::ordered_json j = record::ToJson(p);
  // A missing or null list is sent as [], so the reader of the answer finds an array in either
  // case.
  if (!j.contains("exempt") || j["exempt"].is_null()) j["exempt"] = nlohmann::ordered_json::array();
  // A whole number of hours reads as one, as it is stored.
  if (std::floor(p.TTLHours) == p.TTLHours && std::fabs(p.TTLHours) < 1e15) {
    // The bound keeps the cast within the range of int64, and it also leaves infinity alone, which
    // equals its own floor. So 24.0 is sent as 24, while 1.5 stays as it is.
    j["ttl_hours"] = static_cast<std::int64_t>(p.TTLHours);
  }
  return j;
}

}  // namespace

// The first matching sentinel decides the answer. Inside the class this name hides the free Fail
// that builds error results, so the handlers' calls with a response come here.
void Handler::Fail(http::Response& resp, const Error& err) const {
  if (err.Is(cluster::raft::kErrMixedVersions)) {
    return WriteError(resp, 409, "mixed_versions", err.Message());
  }
  if (err.Is(kErrValidation)) return WriteError(resp, 400, "validation_error", err.Message());
  if (err.Is(importer::kErrImportBusy)) return WriteError(resp, 429, "import_busy", err.Message());
  // The text is fixed here, unlike in the branches above, so the database's own wording does not
  // reach the client.
  if (err.Is(db::kErrRecordNotFound)) return WriteError(resp, 404, "not_found", "route not found");
  // Only errors that match no branch above are logged; the expected refusals would otherwise fill
  // the log with clients' mistakes.
  logger_.Error("gateway: request failed", {{"error", err}});
  WriteError(resp, 500, err.Message());
}

namespace {

// An answer this long was made of thousands of rows.
constexpr std::size_t kLargeAnswer = 1 << 20;

}  // namespace

void Handler::GetState(http::Request& req, http::Response& resp) {
  // Without offset or limit the answer holds every route, as it always has.
  std::optional<RoutePage> page;
  auto offset = req.Query("offset");
  auto limit = req.Query("limit");
  // Either parameter alone is enough to ask for a page: limit=10 starts at offset 0, and offset=20
  // takes kDefaultRoutePage routes.
  if (offset || limit) {
    auto o = offset ? api::httputil::ParseUint32(*offset) : std::optional<std::uint32_t>(0);
    auto l = limit ? api::httputil::ParseUint32(*limit)
                   : std::optional<std::uint32_t>(kDefaultRoutePage);
    // A missing offset has become 0 by now, so an empty value here means text that did not parse,
    // such as "-1".
    if (!o) return WriteError(resp, 400, "validation_error", "offset must be a whole number");
    if (!l || *l < 1 || *l > kMaxRoutePage) {
      return WriteError(resp, 400, "validation_error",
                        fmt::format("limit must be 1 to {}", kMaxRoutePage));
    }
    page = RoutePage{.Offset = *o, .Limit = *l};
  }
  auto text = service_.StateText(RequestContext(req), page);
  if (!text) return Fail(resp, text.error());
  // The size must be read before the next line moves the text away.
  const bool large = text->size() >= kLargeAnswer;
  resp.SetJSON(200, std::move(*text));
  // The rows and views of a large answer are freed by now, in thousands of small blocks that
  // the allocator would keep: the memory of one look at the whole overview goes back at once.
  if (large) platform::runtimetune::TrimFreeMemory();
}

void Handler::SetConfig(http::Request& req, http::Response& resp) {
  auto body = BodyObject(req);
  // A missing body and one that does not bind both end as a failed Result, so one check below
  // answers both. The "no body" text never reaches the client.
  auto cfg = body ? ConfigFromJson(*body) : Result<Config>(Failf("no body"));
  if (!cfg) return WriteError(resp, 400, "validation_error", "invalid config body");
  auto stored = service_.SetConfig(RequestContext(req), std::move(*cfg));
  if (!stored) return Fail(resp, stored.error());
  // The answer shows the configuration the service returned, not the one that was sent.
  WriteJSON(resp, 200, nlohmann::ordered_json{{"config", gateway::ToJson(*stored)}});
}

// Answers 200 even when the files or the entry points cannot be had; the client has to look at
// "error".
void Handler::Files(http::Request& req, http::Response& resp) {
  auto files = service_.Files(RequestContext(req));
  nlohmann::ordered_json out;
  out["files"] = nlohmann::ordered_json::array();
  if (files) {
    for (const ConfigFile& f : *files) out["files"].push_back(ToJson(f));
  } else {
    out["error"] = files.error().Message();
  }
  // A Traefik of the administrator's own ignores routers on entry points it lacks, silently:
  // the files name theirs here.
  auto points = service_.ExternalEntryPoints(RequestContext(req));
  // The "entry_points" member is left out altogether when there are none, so a reader must not
  // count on it.
  if (points && !points->empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const files::NamedEntryPoint& p : *points) {
      nlohmann::ordered_json one{{"name", p.Name}};
      if (!p.Address.empty()) one["address"] = p.Address;
      list.push_back(std::move(one));
    }
    out["entry_points"] = std::move(list);
  } else if (!points && !out.contains("error")) {
    // The first failure is kept: when the files have already failed, their reason is not
    // overwritten by this one.
    out["error"] = points.error().Message();
  }
  WriteJSON(resp, 200, out);
}

void Handler::CreateRoute(http::Request& req, http::Response& resp) {
  auto body = BodyObject(req);
  auto request = body ? RouteRequestFromJson(*body) : Result<RouteRequest>(Failf("no body"));
  if (!request) return WriteError(resp, 400, "validation_error", "invalid route body");
  auto view = service_.CreateRoute(RequestContext(req), *request);
  if (!view) return Fail(resp, view.error());
  WriteJSON(resp, 201, nlohmann::ordered_json{{"route", *view}});
}

void Handler::UpdateRoute(http::Request& req, http::Response& resp) {
  auto body = BodyObject(req);
  auto request = body ? RouteRequestFromJson(*body) : Result<RouteRequest>(Failf("no body"));
  if (!request) return WriteError(resp, 400, "validation_error", "invalid route body");
  // The id comes from the path alone; the body carries only the new values.
  auto view = service_.UpdateRoute(RequestContext(req), req.Param("route_id"), *request);
  if (!view) return Fail(resp, view.error());
  WriteJSON(resp, 200, nlohmann::ordered_json{{"route", *view}});
}

void Handler::DeleteRoute(http::Request& req, http::Response& resp) {
  if (auto st = service_.DeleteRoute(RequestContext(req), req.Param("route_id")); !st) {
    return Fail(resp, st.error());
  }
  WriteJSON(resp, 200, nlohmann::ordered_json{{"status", "deleted"}});
}

void Handler::Import(http::Request& req, http::Response& resp) {
  // The turn comes before the body is parsed: a parsed body weighs many times its text.
  auto slot = importer::TakeImportSlot();
  // The slot is a local of this function, so the turn lasts until the answer has been written,
  // through every early return below.
  if (!slot) return Fail(resp, slot.error());
  auto body = BodyObject(req);
  std::string document;
  bool dry_run = false;
  bool bound = body.has_value();
  if (bound) {
    auto y = body->find("yaml");
    auto d = body->find("dry_run");
    // A missing or null yaml leaves the document empty, which the check below refuses with the
    // same answer as a wrong type.
    if (y != body->end() && !y->is_null()) {
      if (y->is_string()) {
        document = y->get<std::string>();
      } else {
        bound = false;
      }
    }
    // A dry_run of another type is refused instead of being read as false: "dry_run": "true" must
    // not turn a trial into a real import. Left out or null, it means a real one.
    if (d != body->end() && !d->is_null()) {
      if (d->is_boolean()) {
        dry_run = d->get<bool>();
      } else {
        bound = false;
      }
    }
  }
  if (!bound || strings::Trim(document).empty()) return WriteError(resp, 400, "yaml is required");
  // Counts the bytes of the document after JSON decoding and before trimming, so surrounding
  // blanks count towards the limit while JSON escapes do not.
  if (document.size() > importer::kMaxDocumentBytes) {
    return WriteError(resp, 400, "import document too large (1 MiB max)");
  }
  auto result = service_.Import(*slot, RequestContext(req), document, dry_run);
  // A failed Result is a refusal of the whole import. A run that was cut short still comes back as
  // a result and is told apart below by its Cut flag.
  if (!result) return Fail(resp, result.error());
  // Cut by a stop: nothing was written, and the client is told so before the server goes.
  if (result->Cut) return WriteError(resp, 503, "import_cut", result->Error);
  WriteJSON(resp, 200, importer::ToJson(*result));
}

void Handler::ListBlocks(http::Request& req, http::Response& resp) {
  auto blocks = service_.ListBlocks(RequestContext(req));
  if (!blocks) return Fail(resp, blocks.error());
  // Set up as an array from the start, so that an empty block list is sent as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Block& b : *blocks) list.push_back(gateway::ToJson(b));
  WriteJSON(resp, 200, nlohmann::ordered_json{{"blocks", list}});
}

void Handler::Preflight(http::Request& req, http::Response& resp) {
  auto result = service_.Preflight(RequestContext(req));
  if (!result) return Fail(resp, result.error());
  WriteJSON(resp, 200, ToJson(*result));
}

// An Engine that cannot be asked is shown beside an empty list, not as a failed request.
void Handler::DockerNetworks(http::Request& req, http::Response& resp) {
  auto networks = service_.DockerNetworks(RequestContext(req));
  nlohmann::ordered_json out;
  out["networks"] = nlohmann::ordered_json::array();
  if (networks) {
    for (const DockerNetwork& n : *networks) out["networks"].push_back(ToJson(n));
  } else {
    out["error"] = networks.error().Message();
  }
  WriteJSON(resp, 200, out);
}

void Handler::Connections(http::Request& req, http::Response& resp) {
  // Unlike the paging of GetState, a bad number here is not refused but replaced by the default:
  // top=25 gives 25, while top=0, top=abc and top=20000 give 50. The upper bound also makes the
  // cast to int lossless.
  auto count = [&](std::string_view name, int fallback) {
    auto text = req.Query(name);
    auto n = text ? api::httputil::ParseUint32(*text) : std::nullopt;
    return n && *n > 0 && *n <= 10000 ? static_cast<int>(*n) : fallback;
  };
  auto view = service_.Connections(RequestContext(req), count("top", 50), count("recent", 100));
  // Only this one reason is put into words for the reader; other reasons pass through as the
  // service gave them.
  if (!view.available && view.reason == "not_gateway") {
    view.reason = "stats live on the gateway node — the dashboard reads them from it directly";
  }
  WriteJSON(resp, 200, tracker::ToJson(view));
}

void Handler::CreateBlock(http::Request& req, http::Response& resp) {
  auto body = BodyObject(req);
  auto request = body ? BlockRequestFromJson(*body) : Result<BlockRequest>(Failf("no body"));
  if (!request) return WriteError(resp, 400, "validation_error", "invalid block body");
  // Set after the body is bound, so that the address and e-mail come from the request itself and
  // replace anything the binding may have left there.
  request->AdminIP = req.client_ip;
  request->AdminEmail = CallerEmail(req);
  auto block = service_.CreateBlock(RequestContext(req), *request);
  if (!block) return Fail(resp, block.error());
  WriteJSON(resp, 201, nlohmann::ordered_json{{"block", gateway::ToJson(*block)}});
}

void Handler::DeleteBlock(http::Request& req, http::Response& resp) {
  // The comparison is exact: "TRUE" or "yes" counts as no exemption, and the block is then deleted
  // without one.
  const std::string exempt = req.QueryOr("exempt");
  UnblockOptions opts{.Exempt = exempt == "true" || exempt == "1", .AdminEmail = CallerEmail(req)};
  if (auto st = service_.DeleteBlock(RequestContext(req), req.Param("block_id"), opts); !st) {
    return Fail(resp, st.error());
  }
  WriteJSON(resp, 200, nlohmann::ordered_json{{"status", "deleted"}});
}

void Handler::GetAutoBlock(http::Request& req, http::Response& resp) {
  auto policy = service_.GetAutoBlock(RequestContext(req));
  if (!policy) return Fail(resp, policy.error());
  WriteJSON(resp, 200, nlohmann::ordered_json{{"autoblock", AutoBlockJson(*policy)}});
}

void Handler::SetAutoBlock(http::Request& req, http::Response& resp) {
  auto body = BodyObject(req);
  auto policy = body ? AutoBlockConfigFromJson(*body) : Result<AutoBlockConfig>(Failf("no body"));
  if (!policy) return WriteError(resp, 400, "validation_error", "invalid auto-block body");
  // The body supplies only the policy; who is asking is taken from the request, as in CreateBlock.
  auto stored = service_.SetAutoBlock(
      RequestContext(req),
      {.Policy = std::move(*policy), .AdminIP = req.client_ip, .AdminEmail = CallerEmail(req)});
  if (!stored) return Fail(resp, stored.error());
  // Uses the same conversion as GetAutoBlock, so that both endpoints show a policy in the same
  // shape.
  WriteJSON(resp, 200, nlohmann::ordered_json{{"autoblock", AutoBlockJson(*stored)}});
}

}  // namespace keldra::gateway::engine
