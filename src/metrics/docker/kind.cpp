/*
 * Joins the container inventory to the metrics framework: a descriptor names the tables, the batch
 * key and a factory, and the instance it builds owns the collector, repository, service and icon
 * service. A local sample goes from the service into SnapshotContainers, is saved through the same
 * service and reaches the payload through AddTo. A remote sample arrives as JSON and goes straight
 * to the repository. The routes and the relay hold pointers or references into the instance, so it
 * must outlive them.
 */
#include "metrics/docker/kind.h"

#include <mutex>
#include <set>

#include "auth/middleware/auth.h"
#include "lib/http/router.h"
#include "metrics/docker/collector.h"
#include "metrics/docker/handler.h"
#include "metrics/docker/proxy_routes.h"
#include "metrics/docker/repository.h"
#include "platform/appicons/appicons.h"

namespace keldra::metrics::docker {

namespace {

// Shared by the snapshot part and SnapshotSample, so both give the payload the same two members.
// Applications that are not a JSON array are replaced by an empty one, so readers of the payload
// can count on an array.
void AddTo(const SnapshotContainers& containers, nlohmann::ordered_json& payload) {
  payload["docker"] = nlohmann::ordered_json(containers.Inventory);
  payload["applications"] = containers.Applications.is_array() ? containers.Applications
                                                               : nlohmann::ordered_json::array();
}

// A failed collection is passed on as its error. The applications are turned into JSON here, once,
// so AddTo only copies finished values.
Result<SnapshotContainers> CollectContainers(Service& service, const Context& ctx) {
  auto collected = service.Collect(ctx);
  if (!collected) return Fail(collected.error());
  // Only the Docker member is moved from; Applications of the same result is still whole for the
  // loop below.
  SnapshotContainers out{.Inventory = std::move(collected->Docker)};
  for (const auto& app : collected->Applications) {
    out.Applications.push_back(nlohmann::ordered_json(app));
  }
  return out;
}

// The icon service seen by the applications endpoints.
class IconPrewarms final : public IconPrewarmer {
 public:
  // Keeps a reference only, so the icon service must outlive this object.
  explicit IconPrewarms(platform::appicons::Service& icons) : icons_(icons) {}
  void Prewarm(const std::vector<std::string>& keys) override { icons_.Prewarm(keys); }

 private:
  platform::appicons::Service& icons_;
};

// Icon fetches are budgeted per account; a request without one (none reaches these routes)
// counts against its address.
std::string IconCaller(const http::Request& req) {
  // The prefixes keep accounts and addresses from sharing a budget: account 42 counts as
  // "user:42". The client address is preferred, and the remote one serves when it is empty.
  if (auto id = auth::middleware::UserIDFrom(req)) return "user:" + std::to_string(*id);
  return "addr:" + (req.client_ip.empty() ? req.remote_ip : req.client_ip);
}

// Favicons are fetched only from addresses the system itself knows as an application's: the
// public URLs of every host's applications and ports, and their published ports on each host's
// address. The set is rebuilt at most every 30 s.
class KnownAppOrigins {
 public:
  KnownAppOrigins(Service& service, cluster::hosts::Service& hosts)
      : service_(service), hosts_(hosts) {}

  // The lock is held through a rebuild, so concurrent requests wait for one build instead of each
  // starting their own. The lookup compares exact strings, so the origin must come in the form
  // NormalizeOrigin gives.
  bool operator()(const Context& ctx, const std::string& origin) {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    // An empty built_ forces the first build. A set exactly 30 s old is still used, and the steady
    // clock keeps the age right when the wall clock is changed.
    if (!built_ || now - *built_ > std::chrono::seconds(30)) {
      origins_ = Build(ctx);
      // Set even when the build came out empty, so a failing host list is asked for again only
      // after the interval, not on each request.
      built_ = now;
    }
    return origins_.contains(origin);
  }

 private:
  // Failures shrink the set instead of stopping the build: without a host list it is empty, and a
  // host whose applications cannot be read is left out. Their origins count as unknown until a
  // later rebuild.
  std::set<std::string> Build(const Context& ctx) {
    std::set<std::string> out;
    auto add = [&](const std::string& text) {
      if (auto o = platform::appicons::NormalizeOrigin(text)) out.insert(*o);
    };
    auto hosts = hosts_.GetAllHosts(ctx);
    if (!hosts) return out;
    for (const auto& h : *hosts) {
      auto apps = service_.GetApplicationsByHost(ctx, h.ID);
      if (!apps) continue;
      for (const auto& a : *apps) {
        add(a.PublicURL);
        for (const auto& c : a.Containers) {
          for (const auto& p : c.Ports.value_or(std::vector<DockerPort>{})) {
            add(p.PublicURL);
            // A port bound to one particular address may not answer on the host's own, so it is
            // passed over. The binding does not tell the protocol, so port 8080 is added under
            // both http and https.
            if (p.PublicPort > 0 && !h.IPv4.empty() && (p.IP.empty() || p.IP == "0.0.0.0")) {
              add("http://" + h.IPv4 + ":" + std::to_string(p.PublicPort));
              add("https://" + h.IPv4 + ":" + std::to_string(p.PublicPort));
            }
          }
        }
      }
    }
    return out;
  }

  Service& service_;
  cluster::hosts::Service& hosts_;
  // Guards built_ and origins_, which must change together.
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> built_;
  std::set<std::string> origins_;
};

// The Engine is the one named by DOCKER_HOST; a machine without one gets an inventory that says
// so.
class DockerKind final : public kind::Instance {
 public:
  // The initializers lean on earlier members: the collector takes the settings and host root, the
  // service takes the collector and repository, and the part takes the service.
  explicit DockerKind(const kind::Deps& deps)
      : settings_(deps.SettingsOf<SettingsSource>("docker")),
        host_root_(ResolveHostRoot(deps.host_root)),
        collector_(NewDockerCollector(
            deps.logger, deps.traefik_dirs, deps.nginx_dirs,
            {.settings = settings_,
             .host_root = host_root_,
             .registry = Ask(settings_).registry,
             .gateway_routes = deps.SettingsOf<GatewayRoutesLookup>(kGatewayRoutesInput)})),
        repo_(deps.db),
        service_(NewService(deps.logger, *collector_, repo_, SystemClock(), settings_, host_root_)),
        part_(NewSnapshotPart(*service_)),
        icons_(deps.logger, Ask(settings_).icons, platform::appicons::NewDBStore(deps.db)),
        prewarms_(icons_) {}

  kind::SnapshotPart* Part() override { return part_.get(); }

  // An inventory changes rarely and its sender only sends a changed one (or a resync), so each
  // one that arrives is stored.
  std::optional<kind::Relay> RemoteSamples() override {
    // An inventory that does not decode is returned as an error and nothing is stored. A good one
    // is saved under the sending host's id with the time handed in, not the time of writing.
    return kind::Relay{.every_batch = true,
                       .store = [this](const Context& ctx, cluster::hosts::HostID host_id,
                                       std::string_view json, Clock::TimePoint at) -> Status {
                         auto inventory = kind::DecodeSample<DockerMetric>(json);
                         if (!inventory) return Fail(inventory.error());
                         return repo_.SaveCurrentMetricAt(ctx, *inventory, host_id, at);
                       },
                       .send_gate =
                           [this](const kind::Samples& samples, Clock::TimePoint now) {
                             // Samples without containers still reach the gate, as a null pointer,
                             // so the gate decides that case too.
                             const auto* containers = kind::Find<SnapshotContainers>(samples);
                             return wire_gate_.ShouldSend(
                                 containers ? &containers->Inventory : nullptr, now);
                           }};
  }

  std::vector<kind::Route> Routes(const log::Logger& logger,
                                  cluster::hosts::Service& hosts) override {
    auto handler = std::make_shared<Handler>(logger, *service_, hosts);
    handler->SetPrewarmer(&prewarms_);
    // Shared, so copies of the callback below use the same cached set and the same lock.
    auto origins = std::make_shared<KnownAppOrigins>(*service_, hosts);
    // The literal favicon path stands before "/app-icons/:slug", a pattern that "favicon" would
    // fit as well.
    return {
        {"/app-icons/favicon", icons_.FaviconHandler(
                                   [origins](const Context& ctx, const std::string& origin) {
                                     return (*origins)(ctx, origin);
                                   },
                                   IconCaller)},
        {"/app-icons/:slug",
         [this](http::Request& req, http::Response& resp) {
           icons_.Handle(req, resp, IconCaller(req));
         }},

        {"/docker", http::Bind(handler, &Handler::HandleDockerStats)},
        {"/applications", http::Bind(handler, &Handler::HandleApplications)},
        {"/docker/traefik-discovery", http::Bind(handler, &Handler::HandleTraefikDiscovery)},
        {"/applications/:project", http::Bind(handler, &Handler::HandleApplicationDetail)},
        {"/applications/:project/compose", http::Bind(handler, &Handler::HandleApplicationCompose)},
        {"/applications/:project/logs", http::Bind(handler, &Handler::HandleApplicationLogs)}};
  }

 private:
  // Members are built in this order and destroyed in reverse, so the part goes before the service,
  // and the service before the repository and collector it refers to. Moving a declaration can
  // leave a reference to something not yet built.
  SettingsSource settings_;
  std::string host_root_;
  std::unique_ptr<DockerMetricsCollector> collector_;
  Repository repo_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<kind::SnapshotPart> part_;
  platform::appicons::Service icons_;
  IconPrewarms prewarms_;
  // The inventory travels when it changed, or 30 s after it last did.
  WireGate wire_gate_{std::chrono::seconds(30)};
};

}  // namespace

// Calling this builds no instance; the factory does that when it is run, from the dependencies it
// is given.
kind::Descriptor Kind() {
  return {.name = "docker",
          .tables = {kind::SampleHistory(MetricsTable()),
                     {.table = ContainersTable(), .host_rows = kind::kSampleRows}},
          .batch = kind::BatchMember{.key = "docker", .live = true},
          .build = [](const kind::Deps& deps) { return std::make_unique<DockerKind>(deps); }};
}

std::unique_ptr<kind::SnapshotPart> NewSnapshotPart(Service& service) {
  return kind::NewPart<SnapshotContainers>(
      "docker",
      {.collect = [&service](const Context& ctx) { return CollectContainers(service, ctx); },
       .save =
           [&service](const Context& ctx, const SnapshotContainers& containers,
                      std::uint64_t host_id) {
             // Only the inventory is saved; the applications travel in the payload alone.
             return service.Save(ctx, containers.Inventory, host_id);
           },
       .add_to = AddTo});
}

std::shared_ptr<const kind::Sample> SnapshotSample(SnapshotContainers containers) {
  return kind::Sample::Of<SnapshotContainers>(std::move(containers), AddTo);
}

}  // namespace keldra::metrics::docker
