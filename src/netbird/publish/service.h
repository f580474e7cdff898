#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "netbird/publish/engine.h"
#include "netbird/publish/resolve.h"

// The administrator's side of NetBird publishing: every reverse-proxy service of the account and
// how it relates to the routes, adoption of a service made elsewhere, release of one without
// touching it, the target check, and the live state shown in the gateway's route list.
namespace keldra::netbird::publish {

struct ServiceTargetView {
  std::string Type, ID, Host;
  std::int64_t Port = 0;
  std::string Label;
};

struct ServiceView {
  std::string ID, Name, Domain, Mode;
  std::int64_t ListenPort = 0;
  std::vector<ServiceTargetView> Targets;
  std::string Auth;
  bool Enabled = false;
  std::string Status;
  bool Managed = false;
  std::optional<std::string> RouteID;
  bool ManagedElsewhere = false;
  bool Refused = false;
  std::string Reason;
};

struct ServicesView {
  std::vector<ServiceView> Services;
  bool Configured = false;
};

struct ResolveView {
  std::optional<NetBirdTarget> Target;
  std::string Reason;
};

nlohmann::ordered_json ToJson(const ServicesView& v);
nlohmann::ordered_json ToJson(const ResolveView& v);

// What the HTTP handler calls.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<Route> Adopt(const Context& ctx, std::string_view service_id, bool rename) = 0;
  virtual Result<ServicesView> ListServices(const Context& ctx) = 0;
  virtual Status Release(const Context& ctx, std::string_view route_id) = 0;
  virtual Result<ResolveView> ResolveTarget(const Context& ctx, std::string_view host,
                                            std::int64_t port) = 0;
};

class Service final : public Backend {
 public:
  // `engine` may be null: adoption then takes no lock and wakes nothing.
  Service(const Deps& deps, Engine* engine) : deps_(deps), engine_(engine) {}

  Result<Route> Adopt(const Context& ctx, std::string_view service_id, bool rename) override;
  Result<ServicesView> ListServices(const Context& ctx) override;
  Status Release(const Context& ctx, std::string_view route_id) override;
  Result<ResolveView> ResolveTarget(const Context& ctx, std::string_view host,
                                    std::int64_t port) override;
  // The route decorator of the gateway's overview: every NetBird-exposed route gets its live
  // state (nothing is written). Never fails.
  void Decorate(const Context& ctx, std::vector<Route>& routes);

 private:
  struct Lookup {
    std::optional<connectors::registry::Connector> Connector;
    std::optional<Snapshot> Value;
  };
  Result<Lookup> SnapshotLookup(const Context& ctx);

  const Deps& deps_;
  Engine* engine_;
};

}  // namespace keldra::netbird::publish
