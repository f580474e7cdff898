/*
 * Keeps routes in a tree with one level per path segment and answers requests from it.
 * Registration, direct or through a group, ends in Add, which checks the route, splits its pattern
 * and walks or creates nodes; the first mistake is kept for Err instead of being thrown. Serve
 * resolves the client address, looks the path up with Find and runs the global layers, the route's
 * layers and the handler as one chain through RunChain. A redirect or a no-route answer passes the
 * global layers too. Serve holds pointers into the tree and the global list, so registration must
 * be finished before requests are served.
 */
#include "lib/http/router.h"

#include <algorithm>
#include <functional>
#include <tuple>

namespace keldra::http {

struct Router::Route {
  std::string method;
  std::string pattern;
  // Parameter names in path order; values are collected in the same order while matching.
  std::vector<std::string> names;
  // Group layers from the outermost inwards, then the route's own. Global layers are not copied
  // in; Serve puts them in front.
  std::vector<Middleware> chain;
  Handler handler;
  // Unset until SetBodyLimit finds this route.
  std::optional<std::size_t> body_limit;
  std::vector<std::string> access;
};

// The state after some prefix of path segments has matched. The three route-bearing ways on are
// tried by Find in a fixed order, and tables are keyed by method, so GET and POST on one pattern
// are separate entries.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  // One child serves all parameter names at this position: "/a/:id" and "/a/:name/x" share it, and
  // each route keeps its own names.
  std::unique_ptr<Node> param;
  // A catch-all ends the path, so it needs no children of its own.
  std::map<std::string, Route, std::less<>> catch_all;
  // Routes whose pattern ends exactly here; empty on a node that only leads to deeper ones.
  std::map<std::string, Route, std::less<>> routes;
};

namespace {

// The layer AccessClass makes: its type is what marks it among a chain's layers.
struct AccessLayer {
  std::string name;
  // May be empty: the layer then only declares its class and passes the request on.
  Middleware check;

  void operator()(Request& req, Response& resp, const Next& next) const {
    if (check) {
      check(req, resp, next);
    } else {
      next();
    }
  }
};

// "/" gives {""}; "/a/" gives {"a", ""}: the trailing slash is an empty final segment, so "/a"
// and "/a/" are different routes.
std::vector<std::string_view> Segments(std::string_view path) {
  // The pieces are views into the caller's string, which must outlive them; Find also computes
  // offsets from them.
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Joins with a single slash between the two: "/api/" and "x" give "/api/x", as do "/api" and "/x".
// An empty path means the prefix itself.
std::string JoinPath(std::string_view prefix, std::string_view path) {
  if (path.empty()) return std::string(prefix.empty() ? "/" : prefix);
  std::string out(prefix);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (path.front() != '/') out.push_back('/');
  out.append(path);
  return out;
}

// Runs layer i and hands it a next that continues at i + 1; past the last layer the handler runs.
// A layer that never calls next ends the chain there. next refers to this call's locals, so a
// layer must not keep it and call it after returning.
void RunChain(const std::vector<const Middleware*>& layers, std::size_t i, const Handler& last,
              Request& req, Response& resp) {
  if (i == layers.size()) {
    if (last) last(req, resp);
    return;
  }
  bool called = false;
  Next next = [&, i] {
    if (called) return;  // a layer that calls next twice must not run the handler twice
    called = true;
    RunChain(layers, i + 1, last, req, resp);
  };
  (*layers[i])(req, resp, next);
}

void DefaultNoRoute(Request&, Response& resp) { resp.SetText(404, "404 page not found"); }

}  // namespace

// Add recognizes the layer by its stored type, so the result must be passed on as it is: wrapped
// in another lambda, it would no longer count as an access class.
Middleware AccessClass(std::string name, Middleware check) {
  return AccessLayer{.name = std::move(name), .check = std::move(check)};
}

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

// Global layers are read at serve time, so they also cover routes registered before this call.
// They run in the order added.
void Router::Use(Middleware middleware) { global_.push_back(std::move(middleware)); }

// The empty first part gives the prefix its leading slash: "api" becomes "/api". The group keeps a
// pointer to this router, which must outlive it.
RouteGroup Router::Group(std::string_view prefix, std::vector<Middleware> middleware) {
  return RouteGroup(this, JoinPath("", prefix), std::move(middleware));
}

void Router::Handle(std::string_view method, std::string_view path, Handler handler,
                    std::vector<Middleware> middleware) {
  Add(method, std::string(path), std::move(middleware), std::move(handler));
}

void Router::GET(std::string_view p, Handler h, std::vector<Middleware> m) {
  Handle("GET", p, std::move(h), std::move(m));
}
// Methods match exactly, so a GET route does not answer HEAD; that needs its own registration.
void Router::HEAD(std::string_view p, Handler h, std::vector<Middleware> m) {
  Handle("HEAD", p, std::move(h), std::move(m));
}
void Router::POST(std::string_view p, Handler h, std::vector<Middleware> m) {
  Handle("POST", p, std::move(h), std::move(m));
}
void Router::PUT(std::string_view p, Handler h, std::vector<Middleware> m) {
  Handle("PUT", p, std::move(h), std::move(m));
}
void Router::PATCH(std::string_view p, Handler h, std::vector<Middleware> m) {
  Handle("PATCH", p, std::move(h), std::move(m));
}
void Router::DELETE(std::string_view p, Handler h, std::vector<Middleware> m) {
  Handle("DELETE", p, std::move(h), std::move(m));
}
void Router::OPTIONS(std::string_view p, Handler h, std::vector<Middleware> m) {
  Handle("OPTIONS", p, std::move(h), std::move(m));
}

void Router::SetBodyLimit(std::string_view method, std::string_view path, std::size_t limit) {
  // The pattern read as a path reaches its own route: a parameter segment matches the parameter
  // node, and no literal segment can begin with ':' or '*'.
  std::vector<std::string> ignored;
  Route* route = const_cast<Route*>(Find(method, path, ignored));
  // Find may land on a wider route: with only "/files/:name" registered, "/files/x" reaches it,
  // but the patterns differ and the limit is refused rather than set for all names.
  if (route == nullptr || route->pattern != path) {
    if (!err_)
      err_ = Error::Format("route {} {}: a body limit for a route not registered", method, path);
    return;
  }
  route->body_limit = limit;
}

// Uses the same lookup as Serve, so the limit belongs to the route that would answer. An unknown
// route and a route without a limit both give no value.
std::optional<std::size_t> Router::BodyLimit(std::string_view method, std::string_view path) const {
  std::vector<std::string> ignored;
  const Route* route = Find(method, path, ignored);
  return route == nullptr ? std::nullopt : route->body_limit;
}

Status Router::Err() const {
  if (err_) return Fail(*err_);
  return Ok();
}

void Router::Add(std::string_view method, std::string path, std::vector<Middleware> chain,
                 Handler handler) {
  auto fault = [&](std::string_view why) {
    // Only the first fault is kept; later ones may merely follow from it.
    if (!err_) err_ = Error::Format("route {} {}: {}", method, path, why);
  };
  if (path.empty() || path.front() != '/') return fault("path must begin with '/'");
  if (!handler) return fault("no handler");

  std::vector<std::string> access;
  // Looks at group and route layers only, so an access class added with Use does not satisfy the
  // requirement below.
  for (const Middleware& layer : chain) {
    if (const auto* marked = layer.target<AccessLayer>()) access.push_back(marked->name);
  }
  if (require_access_ && access.empty()) return fault("names no access class");

  // The pattern is a copy because path is still needed: the segments below are views into it, and
  // fault names it.
  Route route{.method = std::string(method),
              .pattern = path,
              .chain = std::move(chain),
              .handler = std::move(handler),
              .access = std::move(access)};
  Node* node = root_.get();
  std::vector<std::string_view> segments = Segments(path);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::string_view seg = segments[i];
    if (!seg.empty() && (seg.front() == ':' || seg.front() == '*')) {
      if (seg.size() == 1) return fault("parameter without a name");
      route.names.emplace_back(seg.substr(1));
      if (seg.front() == '*') {
        if (i + 1 != segments.size()) return fault("a catch-all must be the last segment");
        // The catch-all is stored on the node before it, keyed by method. On a duplicate the first
        // registration stays.
        if (!node->catch_all.emplace(std::string(method), std::move(route)).second) {
          fault("registered twice");
        }
        return;
      }
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
      continue;
    }
    auto it = node->literal.find(seg);
    if (it == node->literal.end()) {
      it = node->literal.emplace(std::string(seg), std::make_unique<Node>()).first;
    }
    node = it->second.get();
  }
  // Parameter names do not tell routes apart: GET "/a/:id" and GET "/a/:name" end on the same
  // node, so the second is a fault.
  if (!node->routes.emplace(std::string(method), std::move(route)).second)
    fault("registered twice");
}

// Returns the matching route, or null with values left untouched. The method is part of the match:
// with POST "/a/new" and GET "/a/:id", a GET of "/a/new" finds no GET on the literal node, backs
// out and reaches the parameter route with "new".
const Router::Route* Router::Find(std::string_view method, std::string_view path,
                                  std::vector<std::string>& values) const {
  std::vector<std::string_view> segments = Segments(path);
  std::vector<std::string_view> found;
  // Depth-first: literal, then parameter, then catch-all, so a literal wins but a dead end on
  // the literal branch still lets a parameter route answer.
  std::function<const Route*(const Node*, std::size_t)> walk = [&](const Node* node,
                                                                   std::size_t i) -> const Route* {
    if (i == segments.size()) {
      auto it = node->routes.find(method);
      return it == node->routes.end() ? nullptr : &it->second;
    }
    std::string_view seg = segments[i];
    if (auto it = node->literal.find(seg); it != node->literal.end()) {
      if (const Route* r = walk(it->second.get(), i + 1)) return r;
    }
    // An empty segment never fills a parameter, so "/hosts/" does not match "/hosts/:id".
    if (node->param && !seg.empty()) {
      found.push_back(seg);
      if (const Route* r = walk(node->param.get(), i + 1)) return r;
      // Undoes the push, so a failed branch leaves no value behind to shift the later ones.
      found.pop_back();
    }
    if (auto it = node->catch_all.find(method); it != node->catch_all.end()) {
      // The rest of the path from this segment on, with its leading slash.
      std::size_t offset = static_cast<std::size_t>(seg.data() - path.data());
      found.push_back(path.substr(offset == 0 ? 0 : offset - 1));
      return &it->second;
    }
    return nullptr;
  };
  const Route* route = walk(root_.get(), 0);
  if (route) values.assign(found.begin(), found.end());
  return route;
}

void Router::Serve(Request& req, Response& resp) const {
  // Done before the first layer runs, so that global layers can already rely on both fields.
  req.client_ip = proxies_.ClientIP(req.remote_ip, req.headers);
  req.from_trusted_proxy = proxies_.Trusted(req.remote_ip);

  std::vector<const Middleware*> layers;
  layers.reserve(global_.size() + 4);
  for (const Middleware& m : global_) layers.push_back(&m);

  std::vector<std::string> values;
  if (const Route* route = Find(req.method, req.path, values)) {
    req.route = route->pattern;
    for (std::size_t i = 0; i < route->names.size() && i < values.size(); ++i) {
      req.params[route->names[i]] = std::move(values[i]);
    }
    for (const Middleware& m : route->chain) layers.push_back(&m);
    RunChain(layers, 0, route->handler, req, resp);
    return;
  }

  // Tried only after the path itself found no route, and only with the same method. "/" is left
  // out because without its slash nothing would remain.
  if (redirect_trailing_slash_ && req.path != "/") {
    std::string alternate = req.path;
    if (alternate.back() == '/') {
      alternate.pop_back();
    } else {
      alternate.push_back('/');
    }
    std::vector<std::string> ignored;
    if (!alternate.empty() && Find(req.method, alternate, ignored)) {
      // Redirect to the form the client sent, not the decoded one, so escapes survive.
      std::string_view raw = req.target;
      raw = raw.substr(0, raw.find('?'));
      std::string location(raw);
      // Makes the same change to the raw path as was made to the decoded one: "/a%20b/?x=1"
      // becomes "/a%20b", and the query is put back below.
      if (!location.empty() && location.back() == '/') {
        location.pop_back();
      } else {
        location.push_back('/');
      }
      // Leading slashes become one: "//evil.example/x" (or "/\evil.example/x", which browsers
      // read alike) would send the client to another host.
      location.replace(0, std::min(location.find_first_not_of("/\\"), location.size()), "/");
      if (!req.raw_query.empty()) location += "?" + req.raw_query;
      // Clients may turn a redirected POST into a GET after 301; 307 makes them repeat the method
      // and body.
      int code = req.method == "GET" || req.method == "HEAD" ? 301 : 307;
      Handler redirect = [code, location](Request&, Response& r) {
        r.Redirect(code, location);
        r.body.clear();
      };
      RunChain(layers, 0, redirect, req, resp);
      return;
    }
  }

  RunChain(layers, 0, no_route_ ? no_route_ : Handler(DefaultNoRoute), req, resp);
}

std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  std::function<void(const Node&)> walk = [&](const Node& node) {
    for (const auto* table : {&node.routes, &node.catch_all}) {
      for (const auto& [method, route] : *table) {
        out.push_back({.method = method, .path = route.pattern, .access = route.access});
      }
    }
    for (const auto& [segment, child] : node.literal) walk(*child);
    if (node.param) walk(*node.param);
  };
  walk(*root_);
  // The tree walk yields routes by node, so sorting by path, then method, gives callers a stable
  // listing.
  std::sort(out.begin(), out.end(), [](const RouteInfo& a, const RouteInfo& b) {
    return std::tie(a.path, a.method) < std::tie(b.path, b.method);
  });
  return out;
}

// The handler captures this router by pointer, so the router must outlive it and stay in place.
Handler Router::AsHandler() const {
  return [this](Request& req, Response& resp) { Serve(req, resp); };
}

// Joins the path as Handle does, so the result equals the registered pattern. The route must
// already be registered.
void RouteGroup::SetBodyLimit(std::string_view method, std::string_view path,
                              std::size_t limit) const {
  router_->SetBodyLimit(method, JoinPath(prefix_, path), limit);
}

RouteGroup RouteGroup::Group(std::string_view prefix, std::vector<Middleware> middleware) const {
  // Starts from a copy of the outer layers, so outer ones run first and the parent group stays
  // unchanged.
  std::vector<Middleware> all = middleware_;
  for (auto& m : middleware) all.push_back(std::move(m));
  return RouteGroup(router_, JoinPath(prefix_, prefix), std::move(all));
}

void RouteGroup::Handle(std::string_view method, std::string_view path, Handler handler,
                        std::vector<Middleware> middleware) const {
  std::vector<Middleware> chain = middleware_;
  for (auto& m : middleware) chain.push_back(std::move(m));
  router_->Add(method, JoinPath(prefix_, path), std::move(chain), std::move(handler));
}

// An empty path names the group itself: in a group "/api", "" registers "/api" while "/" registers
// "/api/", a different route.
void RouteGroup::GET(std::string_view p, Handler h, std::vector<Middleware> m) const {
  Handle("GET", p, std::move(h), std::move(m));
}
void RouteGroup::HEAD(std::string_view p, Handler h, std::vector<Middleware> m) const {
  Handle("HEAD", p, std::move(h), std::move(m));
}
void RouteGroup::POST(std::string_view p, Handler h, std::vector<Middleware> m) const {
  Handle("POST", p, std::move(h), std::move(m));
}
void RouteGroup::PUT(std::string_view p, Handler h, std::vector<Middleware> m) const {
  Handle("PUT", p, std::move(h), std::move(m));
}
void RouteGroup::PATCH(std::string_view p, Handler h, std::vector<Middleware> m) const {
  Handle("PATCH", p, std::move(h), std::move(m));
}
void RouteGroup::DELETE(std::string_view p, Handler h, std::vector<Middleware> m) const {
  Handle("DELETE", p, std::move(h), std::move(m));
}
void RouteGroup::OPTIONS(std::string_view p, Handler h, std::vector<Middleware> m) const {
  Handle("OPTIONS", p, std::move(h), std::move(m));
}

}  // namespace keldra::http
