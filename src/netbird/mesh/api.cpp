#include "netbird/mesh/api.h"

namespace keldra::netbird::mesh {

namespace {

class ClientAdapter final : public API {
 public:
  explicit ClientAdapter(Client c) : c_(std::move(c)) {}

  Result<std::vector<APIPeer>> Peers(const Context& ctx) override { return c_.Peers(ctx); }
  Result<std::vector<APIGroup>> Groups(const Context& ctx) override { return c_.Groups(ctx); }
  Result<std::vector<APINetwork>> Networks(const Context& ctx) override { return c_.Networks(ctx); }
  Result<std::vector<APIRouter>> NetworkRouters(const Context& ctx, std::string_view n) override {
    return c_.NetworkRouters(ctx, n);
  }
  Result<std::vector<Resource>> NetworkResources(const Context& ctx, std::string_view n) override {
    return c_.NetworkResources(ctx, n);
  }
  Result<std::vector<APISetupKey>> SetupKeys(const Context& ctx) override {
    return c_.SetupKeys(ctx);
  }
  Result<APISetupKey> SetupKey(const Context& ctx, std::string_view id) override {
    return c_.SetupKey(ctx, id);
  }
  Result<APIGroup> CreateGroup(const Context& ctx, std::string_view name) override {
    return c_.CreateGroup(ctx, name);
  }
  Result<APISetupKey> CreateSetupKey(const Context& ctx, const SetupKeyRequest& req) override {
    return c_.CreateSetupKey(ctx, req);
  }
  Result<APINetwork> CreateNetwork(const Context& ctx, std::string_view name,
                                   std::string_view description) override {
    return c_.CreateNetwork(ctx, name, description);
  }
  Result<Resource> CreateNetworkResource(const Context& ctx, std::string_view n,
                                         const ResourceRequest& req) override {
    return c_.CreateNetworkResource(ctx, n, req);
  }
  Result<APIRouter> CreateNetworkRouter(const Context& ctx, std::string_view n,
                                        const RouterRequest& req) override {
    return c_.CreateNetworkRouter(ctx, n, req);
  }
  Status DeleteGroup(const Context& ctx, std::string_view id) override {
    return c_.DeleteGroup(ctx, id);
  }
  Status DeleteNetwork(const Context& ctx, std::string_view id) override {
    return c_.DeleteNetwork(ctx, id);
  }
  Status DeletePeer(const Context& ctx, std::string_view id) override {
    return c_.DeletePeer(ctx, id);
  }
  Status DeleteSetupKey(const Context& ctx, std::string_view id) override {
    return c_.DeleteSetupKey(ctx, id);
  }
  Status DeleteNetworkResource(const Context& ctx, std::string_view n,
                               std::string_view id) override {
    return c_.DeleteNetworkResource(ctx, n, id);
  }
  Status DeleteNetworkRouter(const Context& ctx, std::string_view n, std::string_view id) override {
    return c_.DeleteNetworkRouter(ctx, n, id);
  }

 private:
  Client c_;
};

}  // namespace

std::shared_ptr<API> ClientAPI(Client client) {
  return std::make_shared<ClientAdapter>(std::move(client));
}

}  // namespace keldra::netbird::mesh
