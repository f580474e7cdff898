/*
 * Keeps Traefik's dynamic files on this machine in step with the stored routes, blocks and
 * settings. Run repeats Reconcile on a timer or after a Poke; a pass loads the configuration,
 * decides whether this host is the gateway node, writes the files or steps down, and then
 * provisions Traefik. Kept rows, file stamps and the last path carry over between passes, so an
 * idle pass does little work. The mutex covers the status, the poke state and the time of the last
 * MAC heal; the other kept state is changed without it, so passes must not overlap.
 */
#include "gateway/engine/materializer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <span>
#include <system_error>

#include "cluster/hosts/entities.h"
#include "deploy/state/files.h"
#include "gateway/files/render.h"
#include "lib/base/atomic_file.h"
#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "lib/record/codec.h"

namespace keldra::gateway::engine {

namespace fs = std::filesystem;

namespace {

// A note in the data directory holding the routes path last written. It lets a restarted process
// find and remove files that an earlier one left.
constexpr std::string_view kLastPathFile = "gateway-last-path";
// The name by which a container reaches its Docker host. Loopback inside Traefik's container would
// mean the container itself, so targets on this machine are rewritten to this name.
constexpr std::string_view kDockerHost = "host.docker.internal";
constexpr auto kHealEvery = std::chrono::seconds(600);

// Traefik's files and the server's notes are never larger than this; anything bigger under one
// of their names is not ours.
constexpr std::size_t kMaxOwnedFile = 64 << 20;

// Reads one of the gateway's own files, never through a link planted under its name.
std::optional<std::string> ReadFile(const std::string& path) {
  auto text = ReadRegularFile(path, kMaxOwnedFile);
  // The reason for a failed read is dropped: callers only need to know that there is no text to
  // act on.
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Creates the directory with its missing parents and sets the last one to 0755, even if it was
// there before. Only a failed create is reported; the outcome of the permission change is not.
Status MakeDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Failf("mkdir {}: {}", dir.string(), ec.message());
  fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ec);
  return Ok();
}

// Writes the file only when its bytes change, through the server's atomic writer, so that
// Traefik (which reloads on every change) never sees a half-written file or a needless reload,
// and a link planted beside the file is never written through.
Status WriteIfChanged(const std::string& path, std::span<const std::string_view> pieces) {
  // Returning before any write also keeps the inode and modification time, which StampOf compares
  // on later passes.
  if (RegularFileHolds(path, pieces)) return Ok();
  if (auto st = MakeDir(fs::path(path).parent_path()); !st) return st;
  return WriteFileAtomic(path, pieces, 0644);
}

// The blocks file sits beside the routes file, so remembering the routes path alone is enough to
// find both: /app/data/traefik/dynamic/keldra.yml leads to keldra-blocks.yml in the same
// directory.
std::string BlocksSibling(const std::string& routes_path) {
  return (fs::path(routes_path).parent_path() / std::string(files::kBlocksFile)).string();
}

// Decides whether a route points at this machine: by MAC regardless of case, by the host's IPv4,
// or by a loopback name. An empty MAC or an empty host IPv4 matches nothing, and a MAC that
// differs still leaves the address tests to decide.
bool TargetsLocal(const Route& r, const cluster::hosts::Host& local) {
  if (!r.TargetHostMAC.empty() &&
      strings::ToLower(r.TargetHostMAC) == strings::ToLower(local.MacAddress)) {
    return true;
  }
  if (!local.IPv4.empty() && r.TargetHost == local.IPv4) return true;
  return r.TargetHost == "127.0.0.1" || r.TargetHost == "localhost";
}

}  // namespace

// The node flag and the route count are written every time, the rest only when set. A missing
// traefik_healthy therefore means that no check was made, while false means that one failed.
nlohmann::ordered_json ToJson(const MaterializerStatus& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["is_gateway_node"] = s.IsGatewayNode;
  if (!s.Mode.empty()) j["mode"] = s.Mode;
  if (!s.FilePath.empty()) j["file_path"] = s.FilePath;
  if (!s.BlocksFilePath.empty()) j["blocks_file_path"] = s.BlocksFilePath;
  j["route_count"] = s.RouteCount;
  if (s.LastRenderAt) j["last_render_at"] = FormatRFC3339(*s.LastRenderAt);
  if (!s.LastError.empty()) j["last_error"] = s.LastError;
  if (s.Controller) j["controller"] = record::ToJson(*s.Controller);
  if (s.TraefikHealthy) j["traefik_healthy"] = *s.TraefikHealthy;
  if (!s.TraefikDetail.empty()) j["traefik_detail"] = s.TraefikDetail;
  return j;
}

// Rewrites a copy without looking at the mode or at where the server runs, so the caller must have
// settled that the rewrite applies. Localize makes those checks itself.
Route LocalizedRoute(const Route& route, const cluster::hosts::Host& local) {
  Route out = route;
  if (TargetsLocal(route, local)) out.TargetHost = std::string(kDockerHost);
  return out;
}

std::string TargetURL(const Route& r) {
  std::string scheme = r.TargetScheme.empty() ? std::string("http") : r.TargetScheme;
  return scheme + "://" + r.TargetHost + ":" + std::to_string(r.TargetPort);
}

Materializer::Materializer(MaterializerDeps deps) : deps_(std::move(deps)) {
  // The default has to be in place before the next lines, which build the path of the remembered
  // note from it.
  if (deps_.DataDir.empty()) deps_.DataDir = "/app/data";
  if (auto text = ReadFile((fs::path(deps_.DataDir) / kLastPathFile).string())) {
    // SetLastPath ends the note with a newline; trimming it lets the path compare equal to a
    // freshly built one.
    last_path_ = std::string(strings::Trim(*text));
  }
}

bool Materializer::InContainer() const { return Where().in_container; }

// Asked anew on each call and not kept, so a changed answer takes effect on the next use. Without
// a hook the answer is a default Deployment.
deploy::Deployment Materializer::Where() const {
  return deps_.Where ? deps_.Where() : deploy::Deployment{};
}

std::string Materializer::ManagedDynamicDir() const {
  return (fs::path(deps_.DataDir) / "traefik" / "dynamic").string();
}

// Returns a copy taken under the lock. While a pass runs it describes the previous pass, except
// for IsGatewayNode, which Reconcile updates early.
MaterializerStatus Materializer::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

// The flag serves a poke that arrives while a pass is running, and the callback ends a wait
// already under way. Several pokes before the next pass collapse into one. The callback runs with
// the mutex held, so it must not come back for that lock.
void Materializer::Poke() {
  std::lock_guard lock(mu_);
  poked_ = true;
  if (wake_) (*wake_)();
}

// Runs passes until the context ends, at least one even if it has ended already, because the
// context is checked after the wait. The tracker is started only while running_ is set, and is
// stopped on the way out.
void Materializer::Run(const Context& ctx) {
  running_ = true;
  for (;;) {
    Reconcile(ctx);
    // Each wait gets a child context, so a poke can cut the wait short without ending the loop's
    // own context.
    auto [waiting, cancel] = WithCancel(ctx);
    bool poked = false;
    {
      // Taking the flag and publishing the callback under one lock leaves no gap: an earlier poke
      // is seen in the flag, a later one finds the callback. Split in two, a poke in between would
      // wait out the whole period.
      std::lock_guard lock(mu_);
      poked = std::exchange(poked_, false);
      wake_ = std::move(cancel);
    }
    if (!poked) (void)waiting.WaitFor(deps_.Period);
    {
      std::lock_guard lock(mu_);
      wake_.reset();
      // A poke that came while waiting is served by the pass below.
      poked_ = false;
    }
    if (ctx.Done()) break;
  }
  running_ = false;
  if (deps_.Tracker != nullptr) deps_.Tracker->Stop();
}

// Follows Traefik's own log in managed mode, the configured one in external mode, and nothing
// otherwise. Outside Run it neither starts nor stops the tracker.
void Materializer::ReconcileTracker(const Config& cfg, bool gateway_node) {
  if (!running_ || deps_.Tracker == nullptr) return;
  if (gateway_node && cfg.Mode == kGatewayManaged) {
    const fs::path logs = fs::path(deps_.DataDir) / "traefik" / "logs";
    std::error_code ec;
    fs::create_directories(logs, ec);
    fs::permissions(logs, fs::perms(0755), ec);
    deps_.Tracker->Ensure((logs / "access.log").string(), true);
    return;
  }
  // External mode without a configured log falls through to Stop.
  if (gateway_node && cfg.Mode == kGatewayExternal && !deps_.ExternalAccessLog.empty()) {
    deps_.Tracker->Ensure(deps_.ExternalAccessLog, false);
    return;
  }
  deps_.Tracker->Stop();
}

// Any of three identifiers may match, so a host whose MAC changed is still recognised by its
// system ID or hardware UUID. Without a host store, or when the lookup fails, the answer is false.
bool Materializer::IsLocalNode(const Context& ctx, const Config& cfg) const {
  if (deps_.Hosts == nullptr) return false;
  auto host = deps_.Hosts->ByID(ctx, cluster::hosts::kLocalHostID);
  if (!host) return false;
  return cfg.IsNode(host->MacAddress, host->SystemHostID, host->HardwareUUID);
}

// Brings the stored MAC up to date once this host has been recognised as the gateway node. It
// needs a stored system ID, since a configuration that knows the node by MAC alone gives nothing
// else to recognise it by.
void Materializer::HealStaleMAC(const Context& ctx, const Config& cfg) {
  if (cfg.NodeSystemID.empty() || deps_.Config == nullptr || deps_.Hosts == nullptr) return;
  auto host = deps_.Hosts->ByID(ctx, cluster::hosts::kLocalHostID);
  if (!host) return;
  std::string local = strings::ToLower(strings::Trim(host->MacAddress));
  if (local.empty() || local == strings::ToLower(cfg.NodeMAC)) return;
  {
    // The time is noted before the attempt, so a failed one also counts: after an attempt at
    // second 0, a pass at second 599 returns here and one at second 600 tries again.
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (last_mac_heal_ && now - *last_mac_heal_ < kHealEvery) return;
    last_mac_heal_ = now;
  }
  // The stored text is edited instead of writing the parsed Config back, so members that Config
  // does not know keep their values.
  auto text = deps_.Config->Get(ctx);
  if (!text || strings::Trim(*text).empty()) return;
  auto doc = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  doc["node_mac"] = local;
  if (auto st = deps_.Config->Set(ctx, doc.dump()); !st) {
    deps_.Logger.Warn("gateway: updating the stale node MAC failed", {{"error", st.error()}});
    return;
  }
  deps_.Logger.Info("gateway: node MAC in the config was stale — updated",
                    {{"from", cfg.NodeMAC}, {"to", local}});
}

// Returns true only when the configuration was changed. An empty store, or one naming another
// node, gives false and stays untouched; a failed read, load or write is an error. No file is
// removed here: that is left to the pass the poke asks for.
Result<bool> Materializer::LeaveGatewayNode(const Context& ctx, const ConfigStore& local) {
  auto text = local.Get(ctx);
  if (!text) return Fail(text.error());
  if (strings::Trim(*text).empty()) return false;
  auto cfg = LoadConfig(ctx, local);
  if (!cfg) return Fail(cfg.error());
  if (!IsLocalNode(ctx, *cfg)) return false;
  auto doc = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  // Everything else of the configuration stays, so that a node that joins a cluster again, or
  // is picked again, finds the settings it had.
  for (const char* key : {"node_mac", "node_name", "node_system_id"}) doc.erase(key);
  if (auto st = local.Set(ctx, doc.dump()); !st) {
    return Fail(Wrap("gateway: drop this node as gateway node", st.error()));
  }
  deps_.Logger.Info("gateway: this node left its cluster and no longer runs the gateway",
                    {{"node_mac", cfg->NodeMAC}});
  // Comes after the successful write, so that the pass it wakes reads the configuration without
  // this node.
  Poke();
  return true;
}

// Returns an empty function when no target needs rewriting, which callers test for. Otherwise the
// function holds its own copy of the host and does not depend on the store afterwards.
files::TargetOverride Materializer::LocalTargets(const Context& ctx, const Config& cfg) const {
  if (cfg.Mode != kGatewayManaged || !InContainer() || deps_.Hosts == nullptr) return nullptr;
  auto host = deps_.Hosts->ByID(ctx, cluster::hosts::kLocalHostID);
  if (!host) return nullptr;
  return [local = std::move(*host)](const Route& r) -> std::optional<std::string> {
    if (!TargetsLocal(r, local)) return std::nullopt;
    return std::string(kDockerHost);
  };
}

std::vector<Route> Materializer::Localize(const Context& ctx, const Config& cfg,
                                          std::vector<Route> routes) const {
  auto target = LocalTargets(ctx, cfg);
  if (!target) return routes;
  for (Route& r : routes) {
    if (auto host = target(r)) r.TargetHost = std::move(*host);
  }
  return routes;
}

// Answers for a target that need not belong to a stored route. If the configuration cannot be
// loaded, the host comes back as given.
std::string Materializer::EffectiveTargetHost(const Context& ctx, const std::string& host,
                                              const std::string& mac) const {
  if (deps_.Config == nullptr) return host;
  auto cfg = LoadConfig(ctx, *deps_.Config);
  if (!cfg) return host;
  // A throwaway route carrying the two fields that TargetsLocal looks at; one route goes in, so
  // front() below is valid.
  Route r;
  r.TargetHost = host;
  r.TargetHostMAC = mac;
  auto local = Localize(ctx, *cfg, {r});
  return local.front().TargetHost;
}

// Gives the address Traefik is told to use and whether it differs from the stored one. On a node
// that is not the gateway the stored address is returned, since nothing is rendered there.
std::pair<std::string, bool> Materializer::EffectiveTargetURL(const Context& ctx, const Config& cfg,
                                                              const Route& route) const {
  std::string stored = TargetURL(route);
  if (!Status().IsGatewayNode) return {stored, false};
  auto local = Localize(ctx, cfg, {route});
  std::string effective = TargetURL(local.front());
  return {effective, effective != stored};
}

// Deletes a file only if it begins with the ownership mark, so a hand-made file under the same
// name stays. A file that is already gone is not logged as removed.
void Materializer::RemoveOwned(const std::string& path) const {
  auto text = ReadFile(path);
  if (!text || !text->starts_with(kOwnedMark)) return;
  std::error_code ec;
  if (fs::remove(path, ec) && !ec) {
    deps_.Logger.Info("gateway: removed dynamic file", {{"path", path}});
  }
}

void Materializer::RemovePair(const std::string& routes_path) const {
  RemoveOwned(routes_path);
  RemoveOwned(BlocksSibling(routes_path));
}

// An empty path means that this node holds no files, and it removes the note instead of writing an
// empty one.
void Materializer::SetLastPath(const std::string& path) {
  if (path == last_path_) return;
  last_path_ = path;
  const std::string memory = (fs::path(deps_.DataDir) / kLastPathFile).string();
  std::error_code ec;
  if (path.empty()) {
    fs::remove(memory, ec);
    return;
  }
  (void)MakeDir(deps_.DataDir);
  (void)WriteFileAtomic(memory, path + "\n", 0644);
}

// One pass under a single time limit. The new status is built aside and swapped in at the end, so
// readers do not see half of it. If the configuration cannot be loaded, the pass neither writes
// nor steps down, and the files stay as they were.
void Materializer::Reconcile(const Context& run_ctx) {
  auto [ctx, cancel] = WithTimeout(run_ctx, deps_.PassTimeout);
  MaterializerStatus st;
  if (auto cfg = LoadPassConfig(ctx, st)) {
    const bool gateway_node = cfg->Enabled && IsLocalNode(ctx, *cfg);
    st.IsGatewayNode = gateway_node;
    {
      // Said before the files are written or removed: whoever sees them (the files view) must
      // not be told by the previous pass that this node is or is not the gateway.
      std::lock_guard lock(mu_);
      status_.IsGatewayNode = gateway_node;
    }
    if (gateway_node) HealStaleMAC(ctx, *cfg);
    st.Mode = cfg->Mode;
    ReconcileTracker(*cfg, gateway_node);
    // Stays true after stepping down, because a node that lost the role must still have its
    // Traefik turned off. It becomes false when WriteFiles gives up early, so that Traefik is not
    // provisioned from routes that could not be read.
    bool provision = true;
    if (gateway_node) {
      provision = WriteFiles(ctx, *cfg, st);
    } else {
      StepDown();
    }
    if (provision) Provision(ctx, *cfg, gateway_node, st);
  }
  std::lock_guard lock(mu_);
  status_ = std::move(st);
}

std::optional<Config> Materializer::LoadPassConfig(const Context& ctx,
                                                   MaterializerStatus& st) const {
  if (deps_.Config == nullptr) {
    st.LastError = "gateway: no configuration store";
    return std::nullopt;
  }
  auto cfg = LoadConfig(ctx, *deps_.Config);
  if (!cfg) {
    st.LastError = cfg.error().Message();
    return std::nullopt;
  }
  return std::move(*cfg);
}

// False means that the pass stopped before touching any file. A failed write inside StoreFiles
// still returns true and shows up in LastError.
bool Materializer::WriteFiles(const Context& ctx, const Config& cfg, MaterializerStatus& st) {
  if (deps_.Repo == nullptr) {
    st.LastError = "gateway: no route store";
    return false;
  }
  // A directory stored before it was checked on saving is not written to either.
  if (cfg.Mode == kGatewayExternal) {
    if (std::string problem = DynamicDirProblem(cfg.DynamicDir); !problem.empty()) {
      st.LastError = problem + " — correct it in the gateway settings";
      return false;
    }
  }
  const fs::path dir =
      cfg.Mode == kGatewayExternal ? fs::path(cfg.DynamicDir) : fs::path(ManagedDynamicDir());
  const std::string routes_path = (dir / std::string(files::kRoutesFile)).string();
  const std::string blocks_path = BlocksSibling(routes_path);
  st.FilePath = routes_path;
  std::vector<Block> blocks;
  if (deps_.Blocks != nullptr) {
    auto listed = deps_.Blocks->ListBlocks(ctx);
    if (!listed) {
      st.LastError = listed.error().Message();
      return false;
    }
    blocks = std::move(*listed);
  }
  const auto now = std::chrono::system_clock::now();
  auto mark = deps_.Repo->ChangeMark(ctx);
  if (!mark) {
    st.LastError = mark.error().Message();
    return false;
  }
  std::string inputs = RenderInputs(ctx, cfg, *mark, blocks, now);
  // Skipping needs all of these to hold: a usable mark, equal inputs, the same path, and both
  // files carrying the stamps noted after the last write. A file edited or removed by hand fails
  // the stamp test and is rendered again.
  if (last_render_ && !mark->empty() && last_render_->inputs == inputs &&
      last_render_->routes_path == routes_path &&
      last_render_->routes_file == StampOf(routes_path) &&
      last_render_->blocks_file == StampOf(blocks_path)) {
    // Nothing the files are made of changed, and they are as this node wrote them.
    st.RouteCount = last_render_->route_count;
    if (last_render_->blocks_file.exists) st.BlocksFilePath = blocks_path;
    st.LastRenderAt = now;
    return true;
  }
  // Forgotten before the work starts, so that an early return below makes the next pass render
  // instead of skipping.
  last_render_.reset();
  if (auto read = RefreshRoutes(ctx, *mark); !read) {
    st.LastError = read.error().Message();
    return false;
  }
  // Provision takes the listening ports from this list. A skipped pass does not reach this line
  // and keeps the earlier list, which still holds because the mark did not move.
  stream_routes_.clear();
  for (const Route* r : table_.Rows()) {
    st.RouteCount += r->Enabled ? 1 : 0;
    if (r->IsStream()) stream_routes_.push_back(*r);
  }
  auto rendered = table_.Render(blocks, cfg, now, LocalTargets(ctx, cfg));
  if (!rendered) {
    st.LastError = "render: " + rendered.error().Message();
    return false;
  }
  for (const std::string& id : rendered->Skipped) {
    deps_.Logger.Warn("gateway: route not rendered — its stored values cannot be written safely",
                      {{"route_id", id}});
  }
  // A pass that ran out of time leaves the files of the last good pass alone: a half-done
  // pass must not replace them with what it could not finish checking.
  if (auto late = ctx.Err(); !late) {
    st.LastError = late.error().Message();
    return false;
  }
  StoreFiles(dir, routes_path, blocks_path, *rendered, mark->empty() ? "" : std::move(inputs), st);
  return true;
}

keldra::Status Materializer::RefreshRoutes(const Context& ctx, const std::string& mark) {
  // Past this many changed rows one read of the whole table is the cheaper way.
  constexpr std::size_t kRowReads = 64;
  if (table_mark_ && !mark.empty() && *table_mark_ == mark) return Ok();
  // The mark is taken before the rows are read: a write in between moves the mark again, and
  // the next pass looks once more.
  auto whole = [&]() -> keldra::Status {
    auto rows = deps_.Repo->List(ctx);
    if (!rows) return Fail(rows.error());
    table_.Reset(std::move(*rows));
    table_mark_ = mark;
    return Ok();
  };
  // With no mark to compare against, or on the first read, only the full table will do.
  if (!table_mark_ || mark.empty()) return whole();
  if (auto read = deps_.Repo->Versions(ctx, versions_); !read) return read;
  // The versions and the kept rows are both in id order: one walk over the two finds the rows
  // that changed, came or went.
  const std::vector<const Route*> held = table_.Rows();
  // For example, held ids 1, 2, 4 against versions 1, 2 with a new time, and 5: 1 is equal, 2 is
  // changed, 4 is passed over and so gone, and 5 is new and joins the changed ones.
  std::vector<std::uint64_t> changed, gone;
  std::size_t h = 0;
  for (const RouteVersion& v : versions_) {
    for (; h < held.size() && held[h]->ID < v.ID; ++h) gone.push_back(held[h]->ID);
    if (h < held.size() && held[h]->ID == v.ID) {
      if (held[h]->UpdatedAt != v.UpdatedAt) changed.push_back(v.ID);
      ++h;
    } else {
      changed.push_back(v.ID);
    }
  }
  for (; h < held.size(); ++h) gone.push_back(held[h]->ID);
  // 64 changed rows are still read one by one, 65 cause a full read. Removed rows do not count, as
  // they need no read.
  if (changed.size() > kRowReads) return whole();
  for (std::uint64_t id : gone) table_.Remove(id);
  for (std::uint64_t id : changed) {
    auto row = deps_.Repo->GetByID(ctx, id);
    // The row was deleted after the versions were listed, so it is dropped like the others that
    // went.
    if (!row && row.error().Is(db::kErrRecordNotFound)) {
      table_.Remove(id);
      continue;
    }
    if (!row) return Fail(row.error());
    table_.Put(std::move(*row));
  }
  // Set only after every row is in. An error above leaves the old mark, so the next pass compares
  // again and picks up what is still missing.
  table_mark_ = mark;
  return Ok();
}

void Materializer::StoreFiles(const fs::path& dir, const std::string& routes_path,
                              const std::string& blocks_path, const files::TableFiles& rendered,
                              std::string inputs, MaterializerStatus& st) {
  // The files moved, for instance after a change of mode. The old pair goes first, so that two
  // directories do not serve the same routes.
  if (!last_path_.empty() && last_path_ != routes_path) RemovePair(last_path_);
  bool failed = false;
  if (auto made = MakeDir(dir); !made) {
    st.LastError = "write " + routes_path + ": " + made.error().Message();
    failed = true;
  }
  auto handle = [&](const std::string& path, std::span<const std::string_view> content) {
    if (auto w = WriteIfChanged(path, content); !w) {
      st.LastError = "write " + path + ": " + w.error().Message();
      failed = true;
    }
  };
  if (!failed) {
    if (rendered.Routes) {
      handle(routes_path, rendered.Routes->Pieces());
    } else {
      // Nothing to write for this file means that a leftover of ours must go, or Traefik would
      // keep serving it. The same holds for the blocks file below.
      RemoveOwned(routes_path);
    }
    if (rendered.Blocks) {
      const std::string_view text = *rendered.Blocks;
      handle(blocks_path, {&text, 1});
    } else {
      RemoveOwned(blocks_path);
    }
  }
  if (rendered.Blocks) st.BlocksFilePath = blocks_path;
  // Leaving here keeps last_render_ empty, so the next pass tries the write again.
  if (failed) return;
  st.LastRenderAt = std::chrono::system_clock::now();
  SetLastPath(routes_path);
  // The stamps are taken after the writes, so that they describe the files as this pass left them.
  last_render_ = LastRender{.inputs = std::move(inputs),
                            .routes_path = routes_path,
                            .routes_file = StampOf(routes_path),
                            .blocks_file = StampOf(blocks_path),
                            .route_count = st.RouteCount};
}

// Runs on each pass of a node that is not the gateway, and costs little once no path is
// remembered. Dropping the kept rows and the mark means that a node which gets the role back
// starts with a full read.
void Materializer::StepDown() {
  last_render_.reset();
  table_ = files::RouteTable();
  table_mark_.reset();
  versions_ = {};
  stream_routes_.clear();
  if (!last_path_.empty()) {
    RemovePair(last_path_);
    SetLastPath("");
  }
}

// lstat looks at the name itself, so a link put in the file's place gives a different stamp. A
// missing file gives the default stamp, which lets an absent blocks file match its earlier
// absence. The time is one number: 1 s and 500000000 ns give 1500000000.
Materializer::FileStamp Materializer::StampOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {
      .exists = true,
      .inode = static_cast<std::uint64_t>(st.st_ino),
      .size = static_cast<std::int64_t>(st.st_size),
      .mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Joins everything the rendered files depend on into one text that can be compared between passes.
// The host's MAC and IPv4 belong in it because they decide which targets are rewritten.
std::string Materializer::RenderInputs(const Context& ctx, const Config& cfg,
                                       const std::string& mark, const std::vector<Block>& blocks,
                                       TimePoint now) const {
  std::string out = mark + "\n" + gateway::ToJson(cfg).dump() + "\n";
  // Localize's view of this machine.
  if (cfg.Mode == kGatewayManaged && InContainer() && deps_.Hosts != nullptr) {
    if (auto host = deps_.Hosts->ByID(ctx, cluster::hosts::kLocalHostID)) {
      out += host->MacAddress + " " + host->IPv4;
    }
  }
  out += "\n";
  for (const Block& b : blocks) {
    out += gateway::ToJson(b).dump();
    // Expiry moves no row and no mark, so without this word an expired block would stay in the
    // file.
    out += b.Expired(now) ? " expired\n" : "\n";
  }
  return out;
}

// Picks who runs Traefik: the native provisioner outside a container, otherwise the controller
// where it applies. Managed mode with neither a container nor a native provisioner can only report
// an error.
void Materializer::Provision(const Context& ctx, const Config& cfg, bool gateway_node,
                             MaterializerStatus& st) {
  const bool managed = gateway_node && cfg.Mode == kGatewayManaged;
  const deploy::Deployment where = Where();
  if (deps_.Native != nullptr && !where.in_container) return ProvisionNative(ctx, cfg, managed, st);
  if (managed && !where.in_container) {
    st.LastError =
        "managed mode unavailable on this node: native managed mode needs Linux with systemd — "
        "switch to external mode";
    return;
  }
  if (!where.ControllerApplies()) return;
  // Left at its defaults on a node that does not manage Traefik, and still filed below, so that
  // the controller learns the proxy is no longer wanted here.
  deploy::GatewayProvision prov;
  if (managed) {
    prov = ProvisionFor(stream_routes_, cfg);
    ResetACMEStateIfCAChanged(prov);
  }
  if (prov.enabled) (void)MakeDir(ManagedDynamicDir());
  auto changed = deploy::RequestGatewayState(deps_.DataDir, deps_.DBType, deps_.DBDSN, prov, where);
  if (!changed) {
    st.LastError = "desired-state: " + changed.error().Message();
    return;
  }
  if (*changed) {
    deps_.Logger.Info("gateway: requested traefik state from controller",
                      {{"enabled", prov.enabled}});
  }
  if (!managed) return;
  if (auto status = deploy::ReadControllerStatus(deps_.DataDir); status && *status) {
    st.Controller = (*status)->UnitView(deploy::kUnitTraefik);
  }
  st.TraefikHealthy = PingTraefik(ctx);
}

// Turns settings and stream routes into the one description that both the controller and the
// native service are given, so the two ways of running Traefik get the same ports and limits.
deploy::GatewayProvision Materializer::ProvisionFor(const std::vector<Route>& routes,
                                                    const Config& cfg) const {
  deploy::GatewayProvision p;
  p.enabled = true;
  p.acme_staging = deps_.ACMEStaging;
  p.http_port = static_cast<int>(cfg.HTTPPort);
  p.https_port = static_cast<int>(cfg.HTTPSPort);
  p.acme_enabled = cfg.ACMEEnabled;
  p.acme_email = cfg.ACMEEmail;
  p.read_timeout_seconds = static_cast<int>(cfg.EffectiveRequestReadTimeoutSeconds());
  p.alias_headers_strategy = cfg.EffectiveAliasHeadersStrategy();
  p.encoded_path_policy = cfg.EffectiveEncodedPathPolicy();
  p.docker_networks = cfg.DockerNetworks;
  for (const StreamPort& sp : StreamPorts(routes)) {
    p.stream_ports.push_back({.protocol = sp.Protocol, .port = static_cast<int>(sp.Port)});
  }
  return p;
}

}  // namespace keldra::gateway::engine
