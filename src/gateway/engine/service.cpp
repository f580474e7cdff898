/*
 * Validates, stores and presents the gateway's configuration and routes, and reports on the
 * proxy's files, blocks and connections. A single-route write runs from request to prepared
 * record, then a conflict check and a store under the write lock, and ends by waking the
 * materializer; the write goes through Raft when that is enabled and straight to the repository
 * otherwise. Imports use the same preparation through an adapter that holds the write lock across
 * a batch and defers the wake for its routes. The state view is walked by one visitor with two
 * consumers, a JSON tree and a text builder. Many dependencies are optional, and a missing one
 * shortens an answer or skips a check.
 */
#include "gateway/engine/service.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "cluster/raft/service.h"
#include "deploy/compose/compose.h"
#include "deploy/state/validate.h"
#include "gateway/engine/autoblock.h"
#include "gateway/engine/errors.h"
#include "gateway/engine/node_health.h"
#include "gateway/engine/settings.h"
#include "gateway/files/render.h"
#include "gateway/model/conflict.h"
#include "lib/base/atomic_file.h"
#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "lib/db/database.h"
#include "lib/record/json_text.h"

namespace keldra::gateway::engine {

namespace fs = std::filesystem;

namespace {

// The unit is seconds: 2592000 is 30 days of 86400 seconds.
constexpr std::int64_t kMaxReadTimeout = 2592000;
// 1048576 bytes. This bounds only what is returned for display; a file between this and the read
// limit is still read whole, so its true size can be reported.
constexpr std::size_t kMaxShownFile = 1 << 20;
// A generated file larger than this is not read at all.
constexpr std::size_t kMaxReadFile = 64 << 20;

// Accepts 1 to 128 characters: one letter or digit, then up to 127 letters, digits, underscores,
// dots or hyphens. An empty name fails on the first character class.
bool NetworkName(const std::string& s) {
  static const std::regex re("^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,127}$");
  // The pattern's matcher recurses once per character: what cannot match is not handed to it.
  return s.size() <= 128 && std::regex_match(s, re);
}

// The Docker networks the proxy joins: trimmed, each once, every name one it can join.
Result<std::vector<std::string>> CheckedNetworks(const std::vector<std::string>& given) {
  // Order of first appearance is kept. For example, the entries " web ", "web" and "" give just
  // "web": the first is trimmed and kept, the second is a duplicate, the third is blank and
  // skipped without an error.
  std::vector<std::string> networks;
  for (const std::string& raw : given) {
    std::string name(strings::Trim(raw));
    if (name.empty() || std::ranges::find(networks, name) != networks.end()) continue;
    if (name != "default" && !NetworkName(name)) {
      // The untrimmed text is quoted, so the caller sees the entry exactly as it was sent. One bad
      // name refuses the whole list.
      return Invalidf("invalid Docker network name {}", strings::Quoted(raw));
    }
    // Docker's own two: the proxy cannot join either as a network beside its others, and
    // written as one the stack would not start.
    if (name == "host" || name == "none") {
      return Invalidf(
          "Docker network {} cannot be joined by the gateway: name a bridge or "
          "overlay network",
          strings::Quoted(name));
    }
    networks.push_back(std::move(name));
  }
  return networks;
}

}  // namespace

// Members appear in insertion order because the object is an ordered one. The reason is left out
// when empty, so a client must treat it as optional.
nlohmann::ordered_json ToJson(const Capabilities& c) {
  nlohmann::ordered_json j;
  j["can_manage"] = c.CanManage;
  j["manage_kind"] = c.ManageKind;
  if (!c.ManageReason.empty()) j["manage_reason"] = c.ManageReason;
  j["running_in_docker"] = c.RunningInDocker;
  j["managed_externally"] = c.ManagedExternally;
  j["local_host_id"] = c.LocalHostID;
  j["local_mac"] = c.LocalMAC;
  j["managed_dynamic_dir"] = c.ManagedDynamicDir;
  return j;
}

// Path, modified, missing and note are written only when they carry something. A generated stanza
// with no file behind it therefore has no path, and an absent file shows missing as true with size
// and content still present.
nlohmann::ordered_json ToJson(const ConfigFile& f) {
  nlohmann::ordered_json j;
  j["name"] = f.Name;
  j["kind"] = f.Kind;
  if (!f.Path.empty()) j["path"] = f.Path;
  j["content"] = f.Content;
  j["size"] = f.Size;
  if (f.Modified) j["modified"] = FormatRFC3339(*f.Modified);
  if (f.Missing) j["missing"] = true;
  if (!f.Note.empty()) j["note"] = f.Note;
  return j;
}

// The importer's view of the service: the same checks and writes as the endpoints'.
class ServiceImportTarget final : public importer::Target {
 public:
  // Keeps a reference, not ownership: the service owns this adapter through import_target_, so the
  // service outlives it.
  explicit ServiceImportTarget(Service& s) : s_(s) {}
  // Loads the full route table, not a page, and fails as a whole if either the configuration or
  // the routes cannot be read.
  Result<State> GetState(const Context& ctx) override {
    auto cfg = LoadConfig(ctx, *s_.deps_.Config);
    if (!cfg) return Fail(cfg.error());
    auto routes = s_.deps_.Repo->List(ctx);
    if (!routes) return Fail(routes.error());
    return State{.Config = std::move(*cfg), .Routes = std::move(*routes)};
  }
  // Goes through the same check and store as the endpoint. Service::SetConfig does not take
  // write_mu_, so it can be called while a Hold has that mutex.
  Status SetConfig(const Context& ctx, const Config& config) override {
    auto stored = s_.SetConfig(ctx, config);
    if (!stored) return Fail(stored.error());
    return Ok();
  }
  // Runs the validation alone and throws away the normalized result, so nothing is stored.
  Status CheckConfig(const Context& ctx, const Config& config) override {
    auto checked = s_.CheckedConfig(ctx, config);
    if (!checked) return Fail(checked.error());
    return Ok();
  }
  // The caller passes the claims to compare with, so a route can be checked against others of the
  // same import that are not in the database yet. Nothing is written here.
  Result<Route> CheckRoute(const Context& ctx, const Route* stored,
                           const nlohmann::ordered_json& request,
                           const RouteClaims& known) override {
    auto req = Request(request);
    if (!req) return Fail(req.error());
    return s_.CheckRecord(ctx, stored, *req, known);
  }
  std::unique_ptr<WriteHold> HoldWrites() override { return std::make_unique<Hold>(s_); }
  Result<std::vector<Route>> StoreRoutes(const Context& ctx, std::vector<Route> routes) override {
    // One timestamp is taken for the batch, so the routes created by one import share their
    // creation time.
    const TimePoint now = std::chrono::system_clock::now();
    for (Route& r : routes) {
      // A route that already has an id is an update and keeps its id and creation time. Ids are
      // handed out before anything is written, so a failure to make one leaves the store
      // untouched.
      if (!r.RouteID.empty()) continue;
      auto id = NewRouteID();
      if (!id) return Fail(id.error());
      r.RouteID = *id;
      r.CreatedAt = now;
    }
    // PersistAll does not lock write_mu_ itself. The mutex is not recursive, so taking it there
    // would deadlock an import that already holds it.
    if (auto st = s_.PersistAll(ctx, routes); !st) return Fail(st.error());
    return routes;
  }

 private:
  // The service's write lock for the whole import; the materializer is woken once at its end
  // rather than after each of its writes.
  class Hold final : public WriteHold {
   public:
    // Blocks until any single-route write in progress has finished, and keeps later ones waiting
    // until this object is destroyed.
    explicit Hold(Service& s) : s_(s), lock_(s.write_mu_) {}
    ~Hold() override {
      // The flag is read and reset while the lock is still held, since the next import may set it
      // as soon as the lock is free. The wake comes after the unlock, so it does not run under the
      // write lock.
      const bool wrote = std::exchange(s_.import_wrote_, false);
      lock_.unlock();
      if (wrote) s_.Wake();
    }

   private:
    Service& s_;
    std::unique_lock<std::mutex> lock_;
  };

  // A request that cannot be parsed is turned into an invalid-input error with the same message,
  // so it is reported like any other refused value.
  static Result<RouteRequest> Request(const nlohmann::ordered_json& request) {
    auto req = RouteRequestFromJson(nlohmann::json(request));
    if (!req) return Fail(Invalid(req.error().Message()));
    return req;
  }
  Service& s_;
};

// The adapter receives a reference to a service still under construction; its constructor only
// stores it. deps_ is passed by value and moved in.
Service::Service(ServiceDeps deps)
    : deps_(std::move(deps)), import_target_(std::make_unique<ServiceImportTarget>(*this)) {}

Service::~Service() = default;

// Each import copies this context when it starts, so binding a new one affects later imports and
// not one already running.
void Service::BindLifetime(const Context& lifetime) {
  std::lock_guard lock(lifetime_mu_);
  lifetime_ = lifetime;
}

Result<importer::ImportResult> Service::Import(const importer::ImportSlot& slot, const Context& ctx,
                                               std::string_view document, bool dry_run) {
  // The import ends with the server (a stop cuts it, writing nothing), and by the request's
  // deadline.
  Context lifetime = Context::Background();
  {
    // The lock covers only the copy. Holding it for the whole import would make BindLifetime wait
    // for the import to end.
    std::lock_guard lock(lifetime_mu_);
    lifetime = lifetime_;
  }
  // The running context descends from the server's lifetime and takes only the deadline from the
  // request. Cancelling the request after this point therefore does not reach the import through
  // this context.
  auto [run, cancel] =
      ctx.Deadline() ? WithDeadline(lifetime, *ctx.Deadline()) : WithCancel(lifetime);
  // The request is tested once, before the import starts: if it is already over, its own finished
  // context is passed in place of the new one.
  auto result = importer::Import(slot, ctx.Done() ? ctx : run, *import_target_, document, dry_run,
                                 std::chrono::system_clock::now(), deps_.DataDir);
  if (!result) return Fail(Invalid(result.error().Message()));
  return result;
}

// An injected Poke replaces the materializer's own instead of adding to it. With neither present
// the call does nothing, and the stored change is simply left as it is.
void Service::Wake() const {
  if (deps_.Poke) return deps_.Poke();
  if (deps_.Mat != nullptr) deps_.Mat->Poke();
}

// Describes the node this process runs on, not the configured gateway node. Only a container whose
// stack is not managed externally gets a manage kind; the other two cases get a reason instead,
// and can_manage follows from whether the kind is set.
Capabilities Service::NodeCapabilities(const Context& ctx) const {
  Capabilities c;
  const deploy::Deployment where = deps_.Where ? deps_.Where() : deploy::Deployment{};
  c.RunningInDocker = where.in_container;
  c.ManagedExternally = where.managed_externally;
  if (where.in_container && !where.managed_externally) {
    c.ManageKind = "docker";
  } else if (where.in_container) {
    c.ManageReason =
        "this node's compose stack is managed externally (Dokploy / orchestrator) — keldra can't "
        "add a Traefik service; use external mode";
  } else {
    c.ManageReason = "native managed mode needs Linux with systemd";
  }
  c.CanManage = !c.ManageKind.empty();
  if (deps_.Hosts != nullptr) {
    // A failed lookup is not an error: the MAC stays empty. CheckedConfig relies on that, because
    // it refuses managed mode only when the local MAC is known.
    if (auto host = deps_.Hosts->ByID(ctx, cluster::hosts::kLocalHostID)) {
      c.LocalMAC = strings::ToLower(host->MacAddress);
    }
  }
  if (deps_.Mat != nullptr) c.ManagedDynamicDir = deps_.Mat->ManagedDynamicDir();
  return c;
}

Status Service::VisitState(
    const Context& ctx, std::optional<RoutePage> page,
    const std::function<void(std::string_view, nlohmann::ordered_json)>& member,
    const std::function<void(nlohmann::ordered_json)>& route) {
  // Everything that can fail is done before the first callback, so a consumer receives no members
  // at all when this returns an error. Keep new fallible reads above the first call to member.
  auto cfg = LoadConfig(ctx, *deps_.Config);
  if (!cfg) return Fail(cfg.error());
  // A page reads its own rows and the count, not the whole table.
  std::int64_t total = 0;
  if (page) {
    auto count = deps_.Repo->Count(ctx);
    if (!count) return Fail(count.error());
    total = *count;
  }
  auto routes = page ? deps_.Repo->ListPage(ctx, page->Offset, page->Limit) : deps_.Repo->List(ctx);
  if (!routes) return Fail(routes.error());
  // The decorator may change the loaded routes, so it has to run before they are turned into
  // views.
  if (decorate_) decorate_(ctx, *routes);
  // The order of callbacks is a contract: both consumers open the routes array on seeing "config",
  // and StateText closes it on the next member. Routes must therefore follow config directly, with
  // no other member between them.
  member("config", gateway::ToJson(*cfg));
  for (const Route& r : *routes) route(ToView(ctx, r, *cfg));
  if (page) {
    member("meta", {{"total", total}, {"offset", page->Offset}, {"limit", page->Limit}});
  }
  member("status", ToJson(deps_.Mat != nullptr ? deps_.Mat->Status() : MaterializerStatus{}));
  // Without a materializer the answer is a default set of capabilities with a local host id of 0,
  // and the host table is not consulted.
  member("capabilities", deps_.Mat != nullptr ? ToJson(NodeCapabilities(ctx))
                                              : ToJson(Capabilities{.LocalHostID = 0}));
  // The member is left out altogether when the check has nothing to report.
  if (auto node = CheckGatewayNode(ctx, *cfg, deps_.Hosts, std::chrono::system_clock::now())) {
    member("gateway_node", ToJson(*node));
  }
  return Ok();
}

Result<nlohmann::ordered_json> Service::GetState(const Context& ctx,
                                                 std::optional<RoutePage> page) {
  nlohmann::ordered_json state;
  auto visited = VisitState(
      ctx, page,
      [&](std::string_view key, nlohmann::ordered_json value) {
        state[std::string(key)] = std::move(value);
        // Creating the array here puts routes right after config in the ordered object, and makes
        // an empty table show as an empty array instead of a missing member.
        if (key == "config") state["routes"] = nlohmann::ordered_json::array();
      },
      [&](nlohmann::ordered_json view) { state["routes"].push_back(std::move(view)); });
  if (!visited) return Fail(visited.error());
  return state;
}

Result<std::string> Service::StateText(const Context& ctx, std::optional<RoutePage> page) {
  // The compact text of an object is its members' texts joined, so the pieces make exactly the
  // text of the whole.
  std::string text = "{";
  // in_routes tells whether the array is still open; first_route suppresses the comma before its
  // first element. With two routes the text grows as {"config":…,"routes":[A,B],"status":…}.
  bool in_routes = false, first_route = true;
  auto visited = VisitState(
      ctx, page,
      [&](std::string_view key, nlohmann::ordered_json value) {
        if (in_routes) text += "],";
        in_routes = false;
        // Two cases need no comma: the first member, where the text is only the opening brace, and
        // the member after the routes, where closing the array has just added one.
        if (text.size() > 1 && text.back() != ',') text += ',';
        text += record::DumpLenient(nlohmann::ordered_json(key));
        text += ':';
        text += record::DumpLenient(value);
        if (key == "config") {
          text += ",\"routes\":[";
          in_routes = true;
        }
      },
      [&](nlohmann::ordered_json view) {
        if (!std::exchange(first_route, false)) text += ',';
        text += record::DumpLenient(view);
      });
  if (!visited) return Fail(visited.error());
  // Closes the array if no member came after the routes, so the text stays balanced whatever the
  // visitor emits last.
  if (in_routes) text += ']';
  text += '}';
  return text;
}

Result<Config> Service::SetConfig(const Context& ctx, Config c) {
  // What is stored and returned is the normalized form, not the input, so a caller sees the
  // defaults and resolved node that took effect. The wake follows only a successful write.
  auto checked = CheckedConfig(ctx, std::move(c));
  if (!checked) return Fail(checked.error());
  if (auto st = deps_.Config->Set(ctx, gateway::ToJson(*checked).dump()); !st) {
    return Fail(st.error());
  }
  Wake();
  return checked;
}

std::vector<StackPort> Service::StackPortsNow() const {
  // SSH is listed even when no provider is set. The provider is asked anew on each call, so the
  // answer follows the current stack.
  std::vector<StackPort> ports{{.port = kSSHPort, .what = "SSH"}};
  if (deps_.StackPorts) {
    for (StackPort& p : deps_.StackPorts()) ports.push_back(std::move(p));
  }
  return ports;
}

// Takes the configuration by value, normalizes it and returns it, or returns the first problem
// found. Many checks apply even while the gateway is disabled, so a disabled configuration with a
// malformed directory or port is still refused.
Result<Config> Service::CheckedConfig(const Context& ctx, Config c) const {
  c.NodeMAC = strings::ToLower(strings::Trim(c.NodeMAC));
  c.DynamicDir = std::string(strings::Trim(c.DynamicDir));
  c.ACMEEmail = std::string(strings::Trim(c.ACMEEmail));
  if (c.Mode.empty()) c.Mode = std::string(kGatewayManaged);
  if (c.Mode != kGatewayManaged && c.Mode != kGatewayExternal) {
    return Invalidf("mode must be {} or {}", strings::Quoted(kGatewayManaged),
                    strings::Quoted(kGatewayExternal));
  }
  // The node is resolved first: it may be named by its host row alone, which gives its MAC.
  c.NodeSystemID.clear();
  // A host id wins over a MAC sent with it and must exist. A MAC alone may be unknown: the lookup
  // then leaves the given name in place and the system id empty. The system id was cleared above,
  // so a value sent by the client is not kept.
  if (deps_.Hosts != nullptr) {
    std::optional<cluster::hosts::Host> host;
    if (c.NodeHostID != 0) {
      auto h = deps_.Hosts->ByID(ctx, c.NodeHostID);
      if (!h) return Invalidf("gateway node (host {}) not found", c.NodeHostID);
      host = std::move(*h);
      c.NodeMAC = strings::ToLower(strings::Trim(host->MacAddress));
    } else if (!c.NodeMAC.empty()) {
      if (auto h = deps_.Hosts->ByMAC(ctx, c.NodeMAC)) host = std::move(*h);
    }
    if (host) {
      c.NodeName = host->Name;
      // The hardware UUID stands in when the host has reported no system id.
      c.NodeSystemID = host->SystemHostID.empty() ? host->HardwareUUID : host->SystemHostID;
    }
  }
  // These fields may be left blank while the gateway is off, which lets a partly filled
  // configuration be saved.
  if (c.Enabled) {
    if (c.NodeMAC.empty()) return Fail(Invalid("pick the gateway node"));
    if (c.Mode == kGatewayExternal && c.DynamicDir.empty()) {
      return Fail(Invalid("external mode needs the Traefik dynamic-config directory"));
    }
    if (c.ACMEEnabled && c.ACMEEmail.find('@') == std::string::npos) {
      return Fail(Invalid("Let's Encrypt needs a contact e-mail"));
    }
  }
  // Both reach the proxy's files and settings as written: refused when saved, not first when
  // the proxy is set up.
  if (!c.DynamicDir.empty()) {
    if (std::string problem = DynamicDirProblem(c.DynamicDir); !problem.empty()) {
      return Fail(Invalid(std::move(problem)));
    }
  }
  if (!deploy::ValidateACMEEmail(c.ACMEEmail)) {
    return Invalidf("ACME e-mail {} must be an address such as admin@example.com",
                    strings::Quoted(c.ACMEEmail));
  }
  if (c.Mode == kGatewayManaged) {
    // Defaults are filled in before the comparison, so a clash with a default is caught: HTTP 0
    // with HTTPS 80 becomes 80 and 80 and is refused. External mode skips this whole block and
    // keeps its ports as given.
    if (c.HTTPPort == 0) c.HTTPPort = 80;
    if (c.HTTPSPort == 0) c.HTTPSPort = 443;
    auto bad = [](std::int64_t p) { return p < 1 || p > 65535; };
    if (bad(c.HTTPPort) || bad(c.HTTPSPort) || c.HTTPPort == c.HTTPSPort) {
      return Fail(Invalid("invalid gateway ports"));
    }
    // Both ports are compared with one snapshot of the stack, and the error names the service that
    // already has the port.
    const std::vector<StackPort> stack = StackPortsNow();
    for (auto [name, port] : {std::pair{"http", c.HTTPPort}, std::pair{"https", c.HTTPSPort}}) {
      if (std::string owner = StackPortOwner(stack, port); !owner.empty()) {
        return Invalidf("{} port {} is taken by {} on the gateway node", name, port, owner);
      }
    }
  }
  // Lowercased and trimmed first, so " Reject " is stored as "reject". An empty value is accepted
  // and stored empty.
  c.AliasHeadersStrategy = strings::ToLower(strings::Trim(c.AliasHeadersStrategy));
  if (!c.AliasHeadersStrategy.empty() && c.AliasHeadersStrategy != "delete" &&
      c.AliasHeadersStrategy != "reject" && c.AliasHeadersStrategy != "keep") {
    return Fail(Invalid("alias headers strategy must be delete, reject or keep"));
  }
  c.EncodedPathPolicy = strings::ToLower(strings::Trim(c.EncodedPathPolicy));
  if (!c.EncodedPathPolicy.empty() && c.EncodedPathPolicy != "strict" &&
      c.EncodedPathPolicy != "permissive" && c.EncodedPathPolicy != "paranoid") {
    return Fail(Invalid("encoded path policy must be strict, permissive or paranoid"));
  }
  if (c.RequestReadTimeoutSeconds < -1 || c.RequestReadTimeoutSeconds > kMaxReadTimeout) {
    return Invalidf(
        "request read timeout must be -1 (unlimited), 0 (default 24h) or up to {} seconds",
        kMaxReadTimeout);
  }
  auto networks = CheckedNetworks(c.DockerNetworks);
  if (!networks) return Fail(networks.error());
  c.DockerNetworks = std::move(*networks);
  // The host id is only a way to name the node in a request. From here on the node is identified
  // by its MAC and system id.
  c.NodeHostID = 0;
  // Stored, a mode this node cannot run would only fail on every render here.
  if (c.Enabled && c.Mode == kGatewayManaged) {
    const Capabilities caps = NodeCapabilities(ctx);
    if (!caps.CanManage && !caps.LocalMAC.empty() && c.NodeMAC == caps.LocalMAC) {
      return Invalidf(
          "managed mode cannot run on this node ({}); choose external mode, or the compose "
          "stack of the README's \"Run it in Docker\" section",
          caps.ManageReason);
    }
  }
  return c;
}

// Starts from the stored record's JSON and replaces or adds members for display, so a new secret
// field on a route needs handling here or in its ToJson.
nlohmann::ordered_json Service::ToView(const Context& ctx, const Route& r,
                                       const Config& cfg) const {
  nlohmann::ordered_json j = gateway::ToJson(r);
  std::optional<NetBirdState> shown;
  // A state is shown for a route that is exposed through NetBird, still has a recorded state, or
  // is being deleted. With no record yet it reads as pending.
  if (r.ExposesNetBird() || r.NetBirdStateRecord || r.NetBirdDeleting) {
    NetBirdState s = r.NetBirdStateRecord.value_or(NetBirdState{.Status = "pending"});
    // A deletion in progress shows as pending unless an error is recorded, in which case the
    // recorded status stays visible.
    if (r.NetBirdDeleting && s.Error.empty()) s.Status = "pending";
    // Internal bookkeeping is blanked on this copy only. The password and PIN are shown as two
    // booleans derived from whether an encrypted value is stored.
    s.DesiredRev.clear();
    s.ServiceRev.clear();
    s.Creating.clear();
    s.AdoptGroup = 0;
    s.HasPassword = !r.NetBirdPasswordEnc.empty();
    s.HasPin = !r.NetBirdPinEnc.empty();
    j["netbird_state"] = ToJson(s);
  } else {
    j.erase("netbird_state");
  }
  nlohmann::ordered_json users = nlohmann::ordered_json::array();
  // Only the names leave the server: a line "alice:hash" yields "alice". A line with no colon, or
  // with nothing before it, is skipped.
  for (const std::string& line : SplitLines(r.BasicAuthUsers)) {
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    users.push_back(line.substr(0, colon));
  }
  j["basic_auth_users"] = std::move(users);
  j["public_url"] = r.PublicURL(cfg);
  j["protected"] = r.Protected();
  std::string target = TargetURL(r);
  j["target_url"] = target;
  // The materializer may rewrite the target for this node; without one the effective address
  // equals the target and rewritten is false.
  if (deps_.Mat != nullptr) {
    auto [effective, rewritten] = deps_.Mat->EffectiveTargetURL(ctx, cfg, r);
    j["effective_url"] = effective;
    j["rewritten"] = rewritten;
  } else {
    j["effective_url"] = target;
    j["rewritten"] = false;
  }
  return j;
}

// Reads the route back so the reply shows what the store holds now. If that read fails the written
// route is shown instead, and an unreadable configuration becomes a default one, so a completed
// write is not reported as failed.
nlohmann::ordered_json Service::View(const Context& ctx, const Route& written) const {
  Config cfg = LoadConfig(ctx, *deps_.Config).value_or(Config{});
  auto stored = deps_.Repo->GetByRouteID(ctx, written.RouteID);
  return ToView(ctx, stored ? *stored : written, cfg);
}

// Callers hold write_mu_ from here through Persist; otherwise two writes could both pass the check
// before either is stored.
Status Service::CheckDomainConflict(const Context& ctx, const Route& route) {
  auto routes = deps_.Repo->Claimants(ctx, route);
  if (!routes) return Fail(routes.error());
  if (auto reason = DomainConflict(*routes, route)) return Fail(Invalid(*reason));
  return Ok();
}

// The caller must already have checked for conflicts. With wake false the caller takes over waking
// the materializer, as PersistAll does for imports.
Status Service::Persist(const Context& ctx, const Route& route, bool wake) {
  Status st = Ok();
  if (deps_.Raft != nullptr && deps_.Raft->Enabled()) {
    st = deps_.Raft->SubmitGatewayRouteUpsert(ctx, route);
    if (!st) {
      // Another node's write of the same traffic reached the log first.
      if (auto reason = cluster::raft::RefusalOf(st.error())) return Fail(Invalid(*reason));
    }
  } else {
    st = deps_.Repo->Upsert(ctx, route);
  }
  if (!st) return st;
  if (wake) Wake();
  return Ok();
}

// Uses the same choice of path as Persist, so with Raft enabled the removal is submitted to the
// cluster and not made only in the local table.
Status Service::DeleteRow(const Context& ctx, std::string_view route_id) {
  Status st = (deps_.Raft != nullptr && deps_.Raft->Enabled())
                  ? deps_.Raft->SubmitGatewayRouteDelete(ctx, route_id)
                  : deps_.Repo->DeleteByRouteID(ctx, route_id);
  if (!st) return st;
  Wake();
  return Ok();
}

// Builds the record without storing it, and is shared by single writes and imports. Here stored is
// null for a new route.
Result<Route> Service::Prepared(const Context& ctx, Route route, const Route* stored,
                                const RouteRequest& req) const {
  std::optional<ReservedPorts> reserved;
  // If the configuration cannot be loaded, reserved stays empty and the request is applied without
  // port reservations. A stored port of 0 counts as its default, 80 or 443.
  if (auto cfg = LoadConfig(ctx, *deps_.Config)) {
    reserved = ReservedPorts{.http = cfg->HTTPPort == 0 ? 80 : cfg->HTTPPort,
                             .https = cfg->HTTPSPort == 0 ? 443 : cfg->HTTPSPort,
                             .stack = StackPortsNow()};
  }
  if (auto st = ApplyRequest(route, stored, req, reserved, deps_.BcryptCost, deps_.Seal); !st) {
    return Fail(st.error());
  }
  // A member that cannot publish would drop the route's NetBird half when it leads.
  if (!route.Exposure.empty() && route.Exposure != kExposureGateway && deps_.RequireCapability) {
    if (auto st = deps_.RequireCapability(ctx, "netbird-publish"); !st) return Fail(st.error());
  }
  return route;
}

Result<Route> Service::CheckRecord(const Context& ctx, const Route* stored, const RouteRequest& req,
                                   const RouteClaims& known) const {
  // A route marked for deletion is treated as gone, matching UpdateRecord, so an import cannot
  // revive it.
  if (stored != nullptr && stored->NetBirdDeleting) return Fail(db::kErrRecordNotFound);
  Route base = stored != nullptr ? *stored : Route{.Enabled = true};
  auto route = Prepared(ctx, std::move(base), stored, req);
  if (!route) return Fail(route.error());
  if (auto reason = known.Conflict(*route)) return Fail(Invalid(*reason));
  return route;
}

Status Service::PersistAll(const Context& ctx, const std::vector<Route>& routes) {
  if (deps_.Raft != nullptr && deps_.Raft->Enabled()) {
    // One command per route: a stop ends the import between two of them.
    for (const Route& route : routes) {
      if (auto st = ctx.Err(); !st) return st;
      if (auto st = Persist(ctx, route, false); !st) return st;
      // Set after each route, not once at the end: if the third of five fails, two are already
      // stored and the materializer still has to be woken for them.
      import_wrote_ = true;
    }
    return Ok();
  }
  if (auto st = deps_.Repo->UpsertAll(ctx, routes); !st) return st;
  import_wrote_ = true;
  return Ok();
}

Result<Route> Service::Write(const Context& ctx, Route route, const Route* stored,
                             const RouteRequest& req) {
  // Preparation runs before the lock is taken, so a slow step in it does not hold up other
  // writers. The conflict check and the store share the lock.
  auto prepared = Prepared(ctx, std::move(route), stored, req);
  if (!prepared) return Fail(prepared.error());
  route = std::move(*prepared);
  std::lock_guard lock(write_mu_);
  if (auto st = CheckDomainConflict(ctx, route); !st) return Fail(st.error());
  if (auto st = Persist(ctx, route); !st) return Fail(st.error());
  return route;
}

Result<Route> Service::CreateRecord(const Context& ctx, const RouteRequest& req) {
  auto id = NewRouteID();
  if (!id) return Fail(id.error());
  Route route;
  route.RouteID = *id;
  route.Enabled = true;
  route.CreatedAt = std::chrono::system_clock::now();
  return Write(ctx, std::move(route), nullptr, req);
}

Result<Route> Service::UpdateRecord(const Context& ctx, std::string_view route_id,
                                    const RouteRequest& req) {
  auto stored = deps_.Repo->GetByRouteID(ctx, route_id);
  if (!stored) return Fail(stored.error());
  if (stored->NetBirdDeleting) return Fail(db::kErrRecordNotFound);
  // The stored route is passed twice: a copy to be changed, and a pointer to the untouched
  // original for the request to be applied against.
  return Write(ctx, *stored, &*stored, req);
}

Result<nlohmann::ordered_json> Service::CreateRoute(const Context& ctx, const RouteRequest& req) {
  auto route = CreateRecord(ctx, req);
  if (!route) return Fail(route.error());
  return View(ctx, *route);
}

Result<nlohmann::ordered_json> Service::UpdateRoute(const Context& ctx, std::string_view route_id,
                                                    const RouteRequest& req) {
  auto route = UpdateRecord(ctx, route_id, req);
  if (!route) return Fail(route.error());
  return View(ctx, *route);
}

// Deleting is repeatable: an unknown route, or one already marked, returns success. A route
// without a NetBird service loses its row at once. One with a service is only marked and stored
// again, so the row and its service id remain while the deletion is pending.
Status Service::DeleteRoute(const Context& ctx, std::string_view route_id) {
  auto stored = deps_.Repo->GetByRouteID(ctx, route_id);
  if (!stored) {
    if (stored.error().Is(db::kErrRecordNotFound)) return Ok();
    return Fail(stored.error());
  }
  if (stored->NetBirdServiceID().empty()) return DeleteRow(ctx, route_id);
  if (stored->NetBirdDeleting) return Ok();
  Route marked = *stored;
  marked.NetBirdDeleting = true;
  return Persist(ctx, marked);
}

Result<std::vector<Block>> Service::ListBlocks(const Context& ctx) {
  if (deps_.Blocks == nullptr) return std::vector<Block>{};
  return deps_.Blocks->ListBlocks(ctx);
}

// Each early return carries a reason, from no tracking at all, to a node that is not the gateway,
// to a tracker with no data. The exempt and blocked flags are extras: if the policy or the blocks
// cannot be loaded, the counts are still returned without them.
tracker::ConnectionsView Service::Connections(const Context& ctx, int top, int recent) {
  tracker::ConnectionsView v;
  if ((deps_.Mat == nullptr && !deps_.NodeStatus) || deps_.Tracker == nullptr) {
    v.reason = "connection tracking unavailable on this node";
    return v;
  }
  const MaterializerStatus st = NodeStatus();
  if (!st.IsGatewayNode) {
    v.reason = "not_gateway";
    return v;
  }
  v = deps_.Tracker->Snapshot(top, recent);
  if (!v.available && st.Mode == kGatewayExternal) {
    v.reason = fmt::format(
        "external mode: set {} on this node to your Traefik's JSON access log to enable "
        "connection stats",
        kAccessLogVariable);
  }
  if (!v.available || v.top.empty()) return v;
  // An IPv6 client is counted by its /64; the network's address stands for it.
  auto address = [](const tracker::ConnIP& c) {
    // For "2001:db8::/64" this gives "2001:db8::". An address with no slash is returned whole,
    // because a failed find makes substr take everything.
    std::string_view ip = c.ip;
    return ip.substr(0, ip.find('/'));
  };
  if (auto policy = LoadAutoBlockConfig(ctx, deps_.Auto); policy && !policy->Exempt.empty()) {
    for (auto& c : v.top) c.is_exempt = policy->IsExempt(address(c));
  }
  if (deps_.Blocks == nullptr) return v;
  auto blocks = deps_.Blocks->ListBlocks(ctx);
  if (!blocks) return v;
  const auto now = std::chrono::system_clock::now();
  for (auto& c : v.top) {
    std::string_view ip = address(c);
    for (const Block& b : *blocks) {
      if (!b.Expired(now) && b.Contains(ip)) {
        c.is_blocked = true;
        break;
      }
    }
  }
  return v;
}

namespace {

// Shows one of the files the materializer writes. Only a regular file that carries the
// materializer's mark is shown: a link or another file dropped under the same name in the
// directory may lead anywhere on the machine, and its bytes are not ours to publish.
ConfigFile ReadConfigFile(ConfigFile f) {
  // lstat describes a link itself and does not follow it. Any failure here, not only absence, is
  // reported as missing.
  struct stat st {};
  if (::lstat(f.Path.c_str(), &st) != 0) {
    f.Missing = true;
    return f;
  }
  auto text = ReadRegularFile(f.Path, kMaxReadFile);
  if (!text) {
    // A refusal replaces the descriptive note the caller supplied, and size and content stay at
    // their defaults.
    f.Note = "not shown: " + text.error().Message();
    return f;
  }
  if (!text->starts_with(kOwnedMark)) {
    f.Note = "not shown: this file was not written by keldra";
    return f;
  }
  // Taken before the cut below, so it is the real size: a file of 3 MiB reports 3145728 while its
  // content holds the first 1048576 bytes and the closing remark.
  f.Size = static_cast<std::int64_t>(text->size());
  f.Modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  f.Content = std::move(*text);
  if (f.Content.size() > kMaxShownFile) {
    f.Content.resize(kMaxShownFile);
    f.Content += "\n# … truncated for display …\n";
  }
  return f;
}

}  // namespace

// In managed mode the list is empty, not an error. In external mode it comes from the entry points
// the stored routes name.
Result<std::vector<files::NamedEntryPoint>> Service::ExternalEntryPoints(const Context& ctx) {
  auto cfg = LoadConfig(ctx, *deps_.Config);
  if (!cfg) return Fail(cfg.error());
  if (cfg->Mode != kGatewayExternal) return std::vector<files::NamedEntryPoint>{};
  auto routes = deps_.Repo->List(ctx);
  if (!routes) return Fail(routes.error());
  return files::EntryPointsNamed(*routes);
}

Result<std::vector<ConfigFile>> Service::Files(const Context& ctx) {
  if (deps_.Mat == nullptr) return Failf("files unavailable");
  if (!deps_.Mat->Status().IsGatewayNode) {
    return Failf(
        "this node is not the gateway — open the gateway node's dashboard to see its Traefik "
        "files");
  }
  auto cfg = LoadConfig(ctx, *deps_.Config);
  if (!cfg) return Fail(cfg.error());
  // The external directory comes from the configuration, the managed one from the materializer.
  // Both file names are joined to the same directory.
  fs::path dir = cfg->Mode == kGatewayExternal ? fs::path(cfg->DynamicDir)
                                               : fs::path(deps_.Mat->ManagedDynamicDir());
  std::vector<ConfigFile> out;
  out.push_back(ReadConfigFile(
      {.Name = std::string(files::kRoutesFile),
       .Kind = "dynamic",
       .Path = (dir / std::string(files::kRoutesFile)).string(),
       .Note = "Routes, services and middlewares — rendered from the replicated route table; "
               "Traefik hot-reloads it."}));
  out.push_back(ReadConfigFile(
      {.Name = std::string(files::kBlocksFile),
       .Kind = "dynamic",
       .Path = (dir / std::string(files::kBlocksFile)).string(),
       .Note = "Client deny list — present only while at least one block is active."}));
  const deploy::Deployment where = deps_.Mat->Where();
  if (cfg->Mode == kGatewayManaged && where.ControllerApplies()) {
    std::vector<Route> routes;
    // A failed listing does not fail the call: the stanza is then rendered as if there were no
    // routes, and the files above are still returned.
    if (auto listed = deps_.Repo->List(ctx)) routes = std::move(*listed);
    std::string stanza = deploy::RenderTraefikService(deps_.Mat->ProvisionFor(routes, *cfg));
    out.push_back({.Name = "docker-compose.yml · traefik",
                   .Kind = "compose",
                   .Content = stanza,
                   .Size = static_cast<std::int64_t>(stanza.size()),
                   .Note = "The traefik service stanza keldra asks the controller to run (via "
                           "desired-state.json); the controller merges it into the stack's "
                           "docker-compose.yml."});
  }
  return out;
}

}  // namespace keldra::gateway::engine
