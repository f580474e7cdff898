/*
 * Declares the calls through which the mesh engine reads and changes a NetBird account, so that
 * the engine depends on an interface and not on a transport. Listing calls return whole
 * collections, create calls return the object as the account now holds it, and deletes return only
 * a Status. Failures come back as values, and every call takes the context that bounds it.
 */
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "netbird/monitor/client.h"

// The NetBird management operations the mesh engine uses, as a seam: the management client
// behind it in the server, and the same client against a fake account in tests.
namespace keldra::netbird::mesh {

class API {
 public:
  // Lets an implementation be destroyed through a pointer to API.
  virtual ~API() = default;
  virtual Result<std::vector<APIPeer>> Peers(const Context& ctx) = 0;
  virtual Result<std::vector<APIGroup>> Groups(const Context& ctx) = 0;
  virtual Result<std::vector<APINetwork>> Networks(const Context& ctx) = 0;
  // Routers and resources belong to one network, so their calls name that network first.
  virtual Result<std::vector<APIRouter>> NetworkRouters(const Context& ctx,
                                                        std::string_view network) = 0;
  virtual Result<std::vector<Resource>> NetworkResources(const Context& ctx,
                                                         std::string_view network) = 0;
  virtual Result<std::vector<APISetupKey>> SetupKeys(const Context& ctx) = 0;
  virtual Result<APISetupKey> SetupKey(const Context& ctx, std::string_view id) = 0;
  virtual Result<APIGroup> CreateGroup(const Context& ctx, std::string_view name) = 0;
  virtual Result<APISetupKey> CreateSetupKey(const Context& ctx, const SetupKeyRequest& req) = 0;
  virtual Result<APINetwork> CreateNetwork(const Context& ctx, std::string_view name,
                                           std::string_view description) = 0;
  virtual Result<Resource> CreateNetworkResource(const Context& ctx, std::string_view network,
                                                 const ResourceRequest& req) = 0;
  virtual Result<APIRouter> CreateNetworkRouter(const Context& ctx, std::string_view network,
                                                const RouterRequest& req) = 0;
  virtual Status DeleteGroup(const Context& ctx, std::string_view id) = 0;
  virtual Status DeleteNetwork(const Context& ctx, std::string_view id) = 0;
  virtual Status DeletePeer(const Context& ctx, std::string_view id) = 0;
  virtual Status DeleteSetupKey(const Context& ctx, std::string_view id) = 0;
  // Both arguments are string views, so swapping network and id still compiles; keep the network
  // first, as in the other calls on a network's contents.
  virtual Status DeleteNetworkResource(const Context& ctx, std::string_view network,
                                       std::string_view id) = 0;
  virtual Status DeleteNetworkRouter(const Context& ctx, std::string_view network,
                                     std::string_view id) = 0;
};

// Takes the client by value: a caller that no longer needs its own can move it in.
std::shared_ptr<API> ClientAPI(Client client);

}  // namespace keldra::netbird::mesh
