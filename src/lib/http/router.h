#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/http/proxies.h"
#include "lib/http/request.h"

namespace keldra::http {

// A route's handler: a method of a handler object that the route keeps alive.
template <typename T, typename Method>
Handler Bind(std::shared_ptr<T> object, Method method) {
  return [object = std::move(object), method](Request& req, Response& resp) {
    std::invoke(method, *object, req, resp);
  };
}

class Router;

// Marks `check` as a route's access class, the layer that decides who may call the route, under
// `name` ("user", "admin"): the route table says who can reach each route. A route meant for
// anyone says so with a class whose check is empty.
Middleware AccessClass(std::string name, Middleware check);

// A registered route, and the access classes its chain names (its groups' first).
struct RouteInfo {
  std::string method;
  std::string path;
  std::vector<std::string> access;
};

// A path prefix with its own middleware; routes registered through it run the group's layers
// (outer groups first) before their own.
class RouteGroup {
 public:
  RouteGroup Group(std::string_view prefix, std::vector<Middleware> middleware = {}) const;
  void Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

  void Handle(std::string_view method, std::string_view path, Handler handler,
              std::vector<Middleware> middleware = {}) const;
  void GET(std::string_view path, Handler h, std::vector<Middleware> m = {}) const;
  void HEAD(std::string_view path, Handler h, std::vector<Middleware> m = {}) const;
  void POST(std::string_view path, Handler h, std::vector<Middleware> m = {}) const;
  void PUT(std::string_view path, Handler h, std::vector<Middleware> m = {}) const;
  void PATCH(std::string_view path, Handler h, std::vector<Middleware> m = {}) const;
  void DELETE(std::string_view path, Handler h, std::vector<Middleware> m = {}) const;
  void OPTIONS(std::string_view path, Handler h, std::vector<Middleware> m = {}) const;

  // Gives one registered route its own request-body limit in place of the server's, for the few
  // endpoints whose documents are larger by nature; the rest keep the server's tight bound.
  void SetBodyLimit(std::string_view method, std::string_view path, std::size_t limit) const;

 private:
  friend class Router;
  RouteGroup(Router* router, std::string prefix, std::vector<Middleware> middleware)
      : router_(router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

  Router* router_;
  std::string prefix_;
  std::vector<Middleware> middleware_;
};

// Routes requests by method and path. Segments are literal text, ":name" (one non-empty
// segment) or a final "*name" (the rest of the path, with its leading '/'). A literal segment
// wins over a parameter wherever both could match. Every request, routed or not, first runs
// the global middleware; a request that matches no route (or only under another method) ends in
// the no-route handler. A path that matches only with an extra or a missing trailing slash is
// redirected to that form: 301 for GET and HEAD, 307 (method and body kept) otherwise.
//
// Build the table once, then check Err() and serve; serving never changes the router.
class Router {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  ~Router();

  void SetTrustedProxies(TrustedProxies proxies) { proxies_ = std::move(proxies); }
  void SetRedirectTrailingSlash(bool on) { redirect_trailing_slash_ = on; }
  // From now on a route whose chain (its groups' layers and its own) names no access class is a
  // fault of the table: a route nobody classed would be open to anyone without a word.
  void RequireAccessClass() { require_access_ = true; }

  // Global middleware, in order, around every request.
  void Use(Middleware middleware);
  void NoRoute(Handler handler) { no_route_ = std::move(handler); }

  RouteGroup Group(std::string_view prefix, std::vector<Middleware> middleware = {});
  void Handle(std::string_view method, std::string_view path, Handler handler,
              std::vector<Middleware> middleware = {});
  void GET(std::string_view path, Handler h, std::vector<Middleware> m = {});
  void HEAD(std::string_view path, Handler h, std::vector<Middleware> m = {});
  void POST(std::string_view path, Handler h, std::vector<Middleware> m = {});
  void PUT(std::string_view path, Handler h, std::vector<Middleware> m = {});
  void PATCH(std::string_view path, Handler h, std::vector<Middleware> m = {});
  void DELETE(std::string_view path, Handler h, std::vector<Middleware> m = {});
  void OPTIONS(std::string_view path, Handler h, std::vector<Middleware> m = {});
  void SetBodyLimit(std::string_view method, std::string_view path, std::size_t limit);

  // The request-body limit of the route a request would reach, when that route has its own
  // (path as decoded, without the query); the server asks before it reads the body.
  std::optional<std::size_t> BodyLimit(std::string_view method, std::string_view path) const;

  // The first fault met while building the table (a malformed path, a route registered twice);
  // a table with a fault must not be served.
  Status Err() const;

  // Every registered route, ordered by path and method.
  std::vector<RouteInfo> Routes() const;

  // Routes one request: resolves the client address, finds the route, runs the chain.
  void Serve(Request& req, Response& resp) const;
  // Serve, bound for the server; the router must outlive it.
  Handler AsHandler() const;

 private:
  friend class RouteGroup;
  struct Route;
  struct Node;
  struct Match;

  void Add(std::string_view method, std::string path, std::vector<Middleware> chain,
           Handler handler);
  const Route* Find(std::string_view method, std::string_view path,
                    std::vector<std::string>& values) const;

  TrustedProxies proxies_;
  bool redirect_trailing_slash_ = true;
  bool require_access_ = false;
  std::vector<Middleware> global_;
  Handler no_route_;
  std::unique_ptr<Node> root_;
  std::optional<Error> err_;
};

}  // namespace keldra::http
