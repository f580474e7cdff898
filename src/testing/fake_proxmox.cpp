/*
 * Answers Proxmox VE API requests from nodes and guests described in memory, and holds the pieces
 * that other fakes reuse: the loopback servers, the path splitter and the request gate. A request
 * reaches Handle, which locks mu_, lets the gate record it and play a fault or check the token,
 * then routes it by its decoded segments. The gate has no mutex of its own: its fault settings and
 * request list rely on the lock of the fake that owns it, while its stop flag is atomic.
 */
#include "testing/fake_proxmox.h"

#include <chrono>
#include <thread>

#include "lib/http/certificate.h"
#include "testing/self_signed.h"

namespace keldra::testing {

namespace {

using Json = nlohmann::json;

// Turns "%XX" into the byte it names: in "a%2Fb" the digits "2F" give 47, a slash, and the result
// is "a/b". A '%' with fewer than two characters after it is kept, so "50%" stays as it is. The
// two characters must be hex digits, since std::stoi throws when it finds none.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Splits before decoding, so an escaped slash stays inside its segment. Empty segments are
// dropped: "/nodes/" and "nodes" both give one segment, and an empty path gives none.
std::vector<std::string> PathSegments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(Unescape(path.substr(start, slash - start)));
    start = slash + 1;
  }
  return out;
}

FakeProxmox::FakeProxmox(std::string token_id, std::string secret)
    : token_id_(std::move(token_id)), secret_(std::move(secret)) {
  server_ = ServeLoopbackTLS("fake-pve", [this](http::Request& req, http::Response& resp) {
    Handle(req.target, std::string(req.headers.Get("Authorization")), resp);
  });
}

namespace {

// Port 0 lets the system choose a free port, which callers read back through Port(). This way
// several fakes can run side by side.
std::unique_ptr<http::Server> ServeQuietly(const http::ServerOptions& o, http::Handler handler) {
  log::Options lo;
  lo.level = log::Level::kError;
  lo.to_stderr = false;
  auto server = std::make_unique<http::Server>(o, std::move(handler), log::Logger(lo));
  (void)server->Listen("127.0.0.1", 0);
  return server;
}

}  // namespace

std::unique_ptr<http::Server> ServeLoopbackTLS(const std::string& name, http::Handler handler) {
  Pem pem = MakeSelfSigned(name);
  auto cert = http::Certificate::FromPem(pem.cert, pem.key);
  http::ServerOptions o;
  o.io_threads = 1;
  // A request held by a hang fault occupies a worker, so several are needed for others to be
  // answered meanwhile.
  o.min_workers = 4;
  // The certificate is captured by value because the server calls this after the function has
  // returned. The same one is given for whatever name the client asks.
  o.get_certificate = [cert](std::string_view) -> Result<http::Certificate> { return *cert; };
  return ServeQuietly(o, std::move(handler));
}

std::unique_ptr<http::Server> ServeLoopback(http::Handler handler, std::size_t min_workers) {
  http::ServerOptions o;
  o.plain_only = true;
  o.io_threads = 1;
  o.min_workers = min_workers;
  return ServeQuietly(o, std::move(handler));
}

FakeProxmox::~FakeProxmox() {
  // Must come before Shutdown: a hanging handler polls this flag and could otherwise go on for up
  // to 30 s, well past the 5 s allowed.
  gate_.stopping = true;
  (void)server_->Shutdown(std::chrono::seconds(5));
}

int FakeProxmox::Port() const { return server_->Port(); }
std::string FakeProxmox::HTTPSURL() const { return "https://127.0.0.1:" + std::to_string(Port()); }
std::string FakeProxmox::HTTPURL() const { return "http://127.0.0.1:" + std::to_string(Port()); }

void FakeProxmox::SetClusterName(std::string name) {
  std::lock_guard lock(mu_);
  cluster_ = std::move(name);
}
void FakeProxmox::SetNodes(std::vector<FakePVENode> nodes) {
  std::lock_guard lock(mu_);
  nodes_ = std::move(nodes);
}
void FakeProxmox::SetGuests(std::vector<FakePVEGuest> guests) {
  std::lock_guard lock(mu_);
  guests_ = std::move(guests);
}
std::optional<std::string> FakeAPIGate::Pass(const std::string& target,
                                             const std::string& authorization,
                                             const std::string& want_authorization,
                                             std::string_view privilege,
                                             std::unique_lock<std::mutex>& lock,
                                             http::Response& resp) {
  const std::string api = "/api2/json";
  std::string path = target.substr(0, target.find('?'));
  // Recorded before any check and with its query, so requests that are refused or failed are
  // listed too.
  requests.push_back(target);
  if (!path.starts_with(api)) {
    resp.SetText(404, "not found");
    return std::nullopt;
  }
  // From here the path is relative: "/api2/json/version?x=1" has become "/version". Fault prefixes
  // are compared with this form, still percent-encoded.
  path = path.substr(api.size());

  // An empty prefix matches any path. The match is on plain text, so "/nodes" also covers
  // "/nodes/pve1/status". Faults come before the token check and therefore hit requests with a
  // wrong token as well.
  switch (path.starts_with(fault_prefix) ? fault : FakeAPIFault::kNone) {
    case FakeAPIFault::kNone:
      break;
    case FakeAPIFault::kUnauthorized:
      resp.reason = "authentication failure";
      resp.SetText(401, "");
      return std::nullopt;
    case FakeAPIFault::kNoPrivileges:
      resp.reason = "Permission check failed (/, " + std::string(privilege) + ")";
      resp.SetJSON(403, R"({"data":null})");
      return std::nullopt;
    case FakeAPIFault::kServerError:
      resp.SetText(500, "<html><body>" + std::string(2000, 'x') + "</body></html>", "text/html");
      return std::nullopt;
    case FakeAPIFault::kHang:
      // Without this, setters and other requests would block on the mutex for the whole wait. It
      // is not taken again, so the caller must not touch guarded state once none is returned.
      lock.unlock();
      // 3000 steps of 10 ms make the 30 s; the short step lets a stopping fake end the wait
      // quickly.
      for (int i = 0; i < 3000 && !stopping; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      resp.SetJSON(200, R"({"data":null})");
      return std::nullopt;
    case FakeAPIFault::kMalformed:
      resp.SetJSON(200, R"({"data": [)");
      return std::nullopt;
    case FakeAPIFault::kHTML:
      resp.SetText(200, "<html><body>login</body></html>", "text/html");
      return std::nullopt;
    case FakeAPIFault::kHuge:
      // 50u << 20 is 52,428,800 filler characters inside valid JSON, so only the size is unusual.
      resp.SetJSON(200, R"({"data":")" + std::string(50u << 20, 'x') + R"("})");
      return std::nullopt;
  }
  // The whole header is compared, scheme and separators included, so a missing header is refused
  // like a wrong one.
  if (authorization != want_authorization) {
    resp.reason = "authentication failure";
    resp.SetText(401, "");
    return std::nullopt;
  }
  return path;
}

void FakeProxmox::SetFault(Fault fault, std::string path_prefix) {
  std::lock_guard lock(mu_);
  gate_.fault = fault;
  gate_.fault_prefix = std::move(path_prefix);
}
std::vector<std::string> FakeProxmox::Requests() const {
  std::lock_guard lock(mu_);
  return gate_.requests;
}
void FakeProxmox::ClearRequests() {
  std::lock_guard lock(mu_);
  gate_.requests.clear();
}

void FakeProxmox::Handle(const std::string& target, const std::string& authorization,
                         http::Response& resp) {
  std::unique_lock lock(mu_);
  // This API puts '=' between token id and secret, where the Backup Server fake uses ':'.
  auto below = gate_.Pass(target, authorization, "PVEAPIToken=" + token_id_ + "=" + secret_,
                          "Sys.Audit", lock, resp);
  if (!below) return;
  const std::string& path = *below;

  auto answer = [&](const Json& data) { resp.SetJSON(200, Json{{"data", data}}.dump()); };
  auto seg = PathSegments(path);
  if (seg == std::vector<std::string>{"version"}) {
    return answer({{"version", "8.2.4"}, {"release", "8.2"}, {"repoid", "faceb00c"}});
  }
  if (seg == std::vector<std::string>{"cluster", "status"}) {
    Json items = Json::array();
    // Without a cluster name the list holds node entries only, which is how a stand-alone host
    // shows.
    if (!cluster_.empty()) {
      items.push_back({{"type", "cluster"},
                       {"name", cluster_},
                       {"id", "cluster"},
                       {"nodes", nodes_.size()},
                       {"quorate", 1}});
    }
    int id = 1;
    for (const auto& n : nodes_) {
      // Braced lists are evaluated left to right, so id++ has run before "local" is computed: the
      // first node gets nodeid 1 and sees id == 2, hence local 1; the second gets nodeid 2, sees
      // 3, and local 0.
      items.push_back({{"type", "node"},
                       {"name", n.name},
                       {"nodeid", id++},
                       {"online", n.status == "online" ? 1 : 0},
                       {"local", id == 2 ? 1 : 0}});  // the first
    }
    return answer(items);
  }
  if (seg == std::vector<std::string>{"cluster", "resources"}) {
    Json items = Json::array();
    for (const auto& n : nodes_) {
      items.push_back({{"type", "node"},
                       {"id", "node/" + n.name},
                       {"node", n.name},
                       {"status", n.status},
                       {"cpu", n.cpu},
                       {"maxcpu", n.maxcpu},
                       {"mem", n.mem},
                       {"maxmem", n.maxmem},
                       {"disk", n.disk},
                       {"maxdisk", n.maxdisk},
                       {"uptime", n.uptime}});
    }
    for (const auto& g : guests_) {
      items.push_back({{"type", g.kind},
                       {"id", g.kind + "/" + std::to_string(g.vmid)},
                       {"node", g.node},
                       {"vmid", g.vmid},
                       {"name", g.name},
                       {"status", g.status},
                       {"template", g.template_flag},
                       {"cpu", g.cpu},
                       {"maxcpu", g.maxcpu},
                       {"mem", g.mem},
                       {"maxmem", g.maxmem},
                       {"disk", g.disk},
                       {"maxdisk", g.maxdisk},
                       {"uptime", g.uptime},
                       {"netin", g.netin},
                       {"netout", g.netout}});
    }
    // Present whatever the test sets, so a client has to tell entries apart by type and cope with
    // one that is neither node nor guest.
    items.push_back({{"type", "storage"}, {"id", "storage/local"}, {"storage", "local"}});
    return answer(items);
  }
  if (seg.size() >= 3 && seg[0] == "nodes") {
    const FakePVENode* node = nullptr;
    // There is no early exit, so among nodes of the same name the last one is used.
    for (const auto& n : nodes_) {
      if (n.name == seg[1]) node = &n;
    }
    if (node == nullptr) {
      resp.reason = "no such node";
      return resp.SetJSON(500, R"({"data":null})");
    }
    if (seg.size() == 3 && seg[2] == "status") {
      // status_doc starts out null, so a node answers this read with 500 until the test gives it a
      // document.
      if (node->status_doc.is_null()) return resp.SetJSON(500, R"({"data":null})");
      return answer(node->status_doc);
    }
    if (seg.size() == 3 && seg[2] == "network") {
      if (node->network.is_null()) return resp.SetJSON(500, R"({"data":null})");
      return answer(node->network);
    }
    if (seg.size() == 3 && seg[2] == "rrddata") return answer(node->rrd);
    // "/nodes/pve1/qemu/100/config" gives five segments, with the kind at 2, the vmid at 3 and the
    // document asked for at 4. Node, kind and vmid must all match, so a qemu guest asked for under
    // lxc is not found.
    if (seg.size() >= 5 && (seg[2] == "qemu" || seg[2] == "lxc")) {
      const FakePVEGuest* guest = nullptr;
      for (const auto& g : guests_) {
        if (g.node == seg[1] && g.kind == seg[2] && std::to_string(g.vmid) == seg[3]) guest = &g;
      }
      if (guest == nullptr) return resp.SetJSON(500, R"({"data":null})");
      if (seg.size() == 5 && seg[4] == "config") return answer(guest->config);
      if (seg.size() == 5 && seg[4] == "interfaces" && seg[2] == "lxc") {
        return answer(guest->lxc_interfaces);
      }
      if (seg.size() == 6 && seg[4] == "agent" && seg[5] == "network-get-interfaces") {
        if (guest->agent_result.is_null()) {
          resp.reason = "QEMU guest agent is not running";
          return resp.SetJSON(500, R"({"data":null})");
        }
        // The list ends up wrapped twice, as {"data": {"result": [...]}}, because the agent's own
        // envelope sits inside the API's.
        return answer({{"result", guest->agent_result}});
      }
    }
  }
  // Reached by whatever no branch answered, including an unknown document of a known node or
  // guest, such as "interfaces" on a qemu guest.
  resp.SetJSON(501, R"({"data":null})");
}

}  // namespace keldra::testing
