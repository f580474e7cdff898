/*
 * Puts the NetBird management client behind the API interface and checks the context before every
 * request. Each override passes its arguments and its context on to the client method of the same
 * name and hands the result back unchanged, so errors reach the engine as the client made them.
 * ClientAPI is the way in for callers, as the adapter type is local to this source.
 */
#include "netbird/mesh/api.h"

namespace keldra::netbird::mesh {

namespace {

// A stopping server makes no new call: the management client checks its deadline but not a
// cancellation that comes between two calls of one step.
template <typename F>
auto Guarded(const Context& ctx, F&& call) -> decltype(call()) {
  // The failure converts to whatever the wrapped call returns, a Result of some type or a plain
  // Status. With a context that has already ended, the client is not touched.
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  return call();
}

// An override added here has to go through Guarded as well; one that called c_ directly would
// still send its request after a stop.
class ClientAdapter final : public API {
 public:
  explicit ClientAdapter(Client c) : c_(std::move(c)) {}

  Result<std::vector<APIPeer>> Peers(const Context& ctx) override {
    return Guarded(ctx, [&] { return c_.Peers(ctx); });
  }
  Result<std::vector<APIGroup>> Groups(const Context& ctx) override {
    return Guarded(ctx, [&] { return c_.Groups(ctx); });
  }
  Result<std::vector<APINetwork>> Networks(const Context& ctx) override {
    return Guarded(ctx, [&] { return c_.Networks(ctx); });
  }
  Result<std::vector<APIRouter>> NetworkRouters(const Context& ctx, std::string_view n) override {
    // Capturing by reference is enough, because Guarded runs the lambda before it returns, while n
    // and ctx still belong to the caller.
    return Guarded(ctx, [&] { return c_.NetworkRouters(ctx, n); });
  }
  Result<std::vector<Resource>> NetworkResources(const Context& ctx, std::string_view n) override {
    return Guarded(ctx, [&] { return c_.NetworkResources(ctx, n); });
  }
  Result<std::vector<APISetupKey>> SetupKeys(const Context& ctx) override {
    return Guarded(ctx, [&] { return c_.SetupKeys(ctx); });
  }
  Result<APISetupKey> SetupKey(const Context& ctx, std::string_view id) override {
    return Guarded(ctx, [&] { return c_.SetupKey(ctx, id); });
  }
  Result<APIGroup> CreateGroup(const Context& ctx, std::string_view name) override {
    return Guarded(ctx, [&] { return c_.CreateGroup(ctx, name); });
  }
  Result<APISetupKey> CreateSetupKey(const Context& ctx, const SetupKeyRequest& req) override {
    return Guarded(ctx, [&] { return c_.CreateSetupKey(ctx, req); });
  }
  Result<APINetwork> CreateNetwork(const Context& ctx, std::string_view name,
                                   std::string_view description) override {
    return Guarded(ctx, [&] { return c_.CreateNetwork(ctx, name, description); });
  }
  Result<Resource> CreateNetworkResource(const Context& ctx, std::string_view n,
                                         const ResourceRequest& req) override {
    return Guarded(ctx, [&] { return c_.CreateNetworkResource(ctx, n, req); });
  }
  Result<APIRouter> CreateNetworkRouter(const Context& ctx, std::string_view n,
                                        const RouterRequest& req) override {
    return Guarded(ctx, [&] { return c_.CreateNetworkRouter(ctx, n, req); });
  }
  // For the delete calls decltype(call()) is Status rather than a Result, so the same helper
  // serves both kinds.
  Status DeleteGroup(const Context& ctx, std::string_view id) override {
    return Guarded(ctx, [&] { return c_.DeleteGroup(ctx, id); });
  }
  Status DeleteNetwork(const Context& ctx, std::string_view id) override {
    return Guarded(ctx, [&] { return c_.DeleteNetwork(ctx, id); });
  }
  Status DeletePeer(const Context& ctx, std::string_view id) override {
    return Guarded(ctx, [&] { return c_.DeletePeer(ctx, id); });
  }
  Status DeleteSetupKey(const Context& ctx, std::string_view id) override {
    return Guarded(ctx, [&] { return c_.DeleteSetupKey(ctx, id); });
  }
  Status DeleteNetworkResource(const Context& ctx, std::string_view n,
                               std::string_view id) override {
    return Guarded(ctx, [&] { return c_.DeleteNetworkResource(ctx, n, id); });
  }
  Status DeleteNetworkRouter(const Context& ctx, std::string_view n, std::string_view id) override {
    return Guarded(ctx, [&] { return c_.DeleteNetworkRouter(ctx, n, id); });
  }

 private:
  // Owned by value, so the client lives as long as the last shared pointer to the adapter.
  Client c_;
};

}  // namespace

// Each call wraps its own client in a new adapter; two results share nothing through this
// function.
std::shared_ptr<API> ClientAPI(Client client) {
  return std::make_shared<ClientAdapter>(std::move(client));
}

}  // namespace keldra::netbird::mesh
