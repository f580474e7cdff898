// A gateway import dropped as a file: on one node of a cluster that node's watcher applies it,
// and the routes reach the other node through the log; a document that cannot be imported goes
// aside as failed, whatever bytes it holds, and the server stays up.
#include <fcntl.h>
#include <sys/stat.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "cluster_nodes.h"
#include "gateway/files/read.h"
#include "gateway/files/rule.h"
#include "lib/yaml/load.h"

namespace keldra::e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

TEST(GatewayImportClusterE2ETest, AFileDroppedOnOneNodeShowsItsRouteOnTheOther) {
  testing::TempDir etc[2];
  Node nodes[2];
  std::map<std::string, std::string> a_env = OtherMachine(etc[0], "52:54:00:3a:7e:01", "imp-a");
  for (auto& [k, v] : LeaderSettings("a", "import-a-access-secret-0123456789abcdef",
                                     "import-a-refresh-secret-0123456789abcdef")) {
    a_env[k] = v;
  }
  nodes[0].Start(a_env);
  Browser admin(nodes[0].port);
  ASSERT_EQ(SignUpAdmin(admin), 200);
  auto token =
      Body(admin.Post("/api/v1/raft/join-token", R"({"ttl_minutes":30})")).value("token", "");
  ASSERT_FALSE(token.empty());
  nodes[1].Start(OtherMachine(etc[1], "52:54:00:3a:7e:02", "imp-b"));
  auto joined = JoinThroughSetup(nodes[1], nodes[0], token, "b");
  ASSERT_EQ(joined.status, 200) << joined.body << nodes[1].proc->ErrSoFar();

  // Dropped on b the way a careful administrator does: written beside, then renamed into place,
  // owned by the server's user and writable by it alone. Its time lies in the past so that the
  // watcher need not wait for it to settle.
  const fs::path dir = nodes[1].dir.Path();
  const std::string doc =
      "http:\n  routers:\n    wiki: {rule: \"Host(`wiki.example.com`)\", service: wiki}\n"
      "  services:\n    wiki: {loadBalancer: {servers: [{url: \"http://10.0.0.8:3000\"}]}}\n";
  nodes[1].dir.WriteFile("gateway-import.yml.part", doc);
  const fs::path part = dir / "gateway-import.yml.part";
  ASSERT_EQ(::chmod(part.c_str(), 0600), 0);
  timespec past[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, part.c_str(), past, 0), 0);
  fs::rename(part, dir / "gateway-import.yml");

  auto has_wiki = [&] {
    for (const auto& r : Body(admin.Get("/api/v1/gateway")).value("routes", json::array())) {
      if (r.value("domain", "") == "wiki.example.com") return true;
    }
    return false;
  };
  EXPECT_TRUE(Eventually(has_wiki, 90s)) << nodes[1].proc->ErrSoFar();
  // The result is written last, after the file has moved aside.
  const std::string result_file = (dir / "gateway-import.result.yml").string();
  EXPECT_TRUE(
      Eventually([&] { return ReadFile(result_file).find("ok:") != std::string::npos; }, 30s));
  const std::string result = ReadFile(result_file);
  EXPECT_NE(result.find("ok: true"), std::string::npos) << result;
  EXPECT_NE(result.find("created: 1"), std::string::npos) << result;
  EXPECT_TRUE(fs::exists(dir / "gateway-import.applied.yml"));
  EXPECT_FALSE(fs::exists(dir / "gateway-import.yml"));
}

class GatewayImportE2ETest : public ServerFixture {
 protected:
  // Drops the document the way a careful administrator does (written beside, owned by the
  // server's user and writable by it alone, then renamed into place), dated in the past so that
  // the watcher need not wait for it to settle.
  void Drop(const std::string& doc) {
    const fs::path part = fs::path(dir_.Path()) / "gateway-import.yml.part";
    dir_.WriteFile("gateway-import.yml.part", doc);
    ASSERT_EQ(::chmod(part.c_str(), 0600), 0);
    timespec past[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, part.c_str(), past, 0), 0);
    fs::rename(part, fs::path(dir_.Path()) / "gateway-import.yml");
  }

  // Uploads a file of the import corpus; the import's result.
  static json Upload(Browser& admin, const std::string& corpus_file) {
    const fs::path corpus = KELDRA_TRAEFIK_CORPUS;
    auto uploaded = admin.Post("/api/v1/gateway/import",
                               json{{"yaml", ReadFile((corpus / corpus_file).string())}}.dump());
    EXPECT_EQ(uploaded.status, 200) << uploaded.body;
    return uploaded.status == 200 ? Body(uploaded) : json::object();
  }

  // The routes file Traefik reads, once it holds `count` routes; read back without warnings.
  static std::vector<gateway::Route> RoutesTraefikReads(const fs::path& file, std::size_t count) {
    EXPECT_TRUE(Eventually(
        [&] {
          auto back = gateway::files::ParseDynamic(ReadFile(file.string()));
          return back && back->Routes.size() == count;
        },
        30s))
        << ReadFile(file.string());
    auto back = gateway::files::ParseDynamic(ReadFile(file.string()));
    if (!back) {
      ADD_FAILURE() << back.error().Message();
      return {};
    }
    EXPECT_EQ(back->Warnings, std::vector<std::string>{}) << ReadFile(file.string());
    return back->Routes;
  }

  // A Traefik file of `count` plain routers, one host each: thousands of routes to write.
  static std::string ManyRouters(int count) {
    std::string doc = "http:\n  routers:\n";
    for (int i = 0; i < count; ++i) {
      doc += fmt::format("    r{0}: {{rule: \"Host(`h{0}.bulk.example.com`)\", service: s}}\n", i);
    }
    return doc + "  services:\n    s: {loadBalancer: {servers: [{url: \"http://10.0.0.8:80\"}]}}\n";
  }

  // The administrator RegisterAdmin made, signed in again on a server started anew.
  Browser SignedInAgain() {
    Browser b(port_);
    EXPECT_EQ(
        b.Post("/api/v1/auth/login", R"({"email":"admin@example.com","password":"adminpass1"})")
            .status,
        200);
    return b;
  }

  // The number of stored routes, as the overview counts them; -1 when it does not answer.
  static long StoredRoutes(Browser& admin) {
    auto page = admin.Get("/api/v1/gateway?limit=1");
    if (page.status != 200) return -1;
    return Body(page)["meta"].value("total", -1L);
  }

  // The routers a result lists as skipped, with their reasons.
  static std::map<std::string, std::string> Skipped(const json& result) {
    std::map<std::string, std::string> out;
    for (const json& r : result.value("routes", json::array())) {
      if (r["action"] == "skipped") out[r.value("label", "")] = r.value("error", "");
    }
    return out;
  }
};

// A router name in Latin-1 once aborted the server a few seconds after the file settled, and
// again at every start while the file stayed. Such documents, and those whose values would break
// the proxy's files, are refused, go aside as failed, and the server keeps answering.
TEST_F(GatewayImportE2ETest, AnUnreadableDocumentIsRefusedAndTheServerStaysUp) {
  Start(WithSecrets({}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);
  const fs::path dir = dir_.Path();
  const std::string service =
      "  services:\n    s: {loadBalancer: {servers: [{url: \"http://10.0.0.8:3000\"}]}}\n";
  struct Case {
    std::string name, doc, error;
  } cases[] = {
      {"latin-1 router name",
       "http:\n  routers:\n    caf\xe9: {rule: \"Host(`cafe.example.com`)\", service: s}\n" +
           service,
       "not valid UTF-8"},
      {"latin-1 header value",
       "routes:\n- domain: hdr.example.com\n  target_host: 10.0.0.8\n  target_port: 80\n"
       "  response_headers: \"X-Who: Andr\xe9\"\n",
       "not valid UTF-8"},
      {"control character in a name",
       "routes:\n- domain: bell.example.com\n  name: \"ring\\a\"\n  target_host: 10.0.0.8\n"
       "  target_port: 80\n",
       "name holds a control character (U+0007)"},
      {"template in a router name",
       "http:\n  routers:\n    \"x{{ env \\\"HOME\\\" }}\": {rule: \"Host(`tpl.example.com`)\", "
       "service: s}\n" +
           service,
       "which the proxy reads as a template"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "gateway-import.failed.yml");
    fs::remove(dir / "gateway-import.result.yml");
    Drop(c.doc);
    const std::string result_file = (dir / "gateway-import.result.yml").string();
    ASSERT_TRUE(
        Eventually([&] { return ReadFile(result_file).find("ok:") != std::string::npos; }, 60s))
        << server_->ErrSoFar();
    const std::string result = ReadFile(result_file);
    EXPECT_NE(result.find("ok: false"), std::string::npos) << result;
    EXPECT_NE(result.find(c.error), std::string::npos) << result;
    EXPECT_TRUE(fs::exists(dir / "gateway-import.failed.yml"));
    EXPECT_FALSE(fs::exists(dir / "gateway-import.yml"));
    auto state = admin.Get("/api/v1/gateway");
    ASSERT_EQ(state.status, 200) << server_->ErrSoFar();
    EXPECT_EQ(Body(state)["routes"], json::array());
  }
  testing::ProcessResult stopped = Stop();
  EXPECT_EQ(stopped.signal, 0) << stopped.err;
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

// No text stops the server: a rule of 30,000 negations, a host pattern over a 30,000-character
// domain and a stream entry point of 30,000 digits are refused in a dry run and when dropped as
// a file (set aside once, with the reason), and a 100,000-character ACME e-mail is refused.
TEST_F(GatewayImportE2ETest, LongAndNestedTextsAreRefusedAndTheServerStaysUp) {
  Start(WithSecrets({}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);
  const std::string negated = std::string(30000, '!') + "Host(`a.example`)";
  // Single-quoted: the YAML reader takes backslashes as they stand.
  const std::string doc =
      "http:\n  routers:\n"
      "    negated: {rule: '" +
      negated +
      "', service: s}\n"
      "    pattern: {rule: 'HostRegexp(`^[^.]+\\." +
      std::string(30000, 'a') +
      "$`)', "
      "service: s}\n"
      "  services:\n    s: {loadBalancer: {servers: [{url: \"http://10.0.0.8:3000\"}]}}\n"
      "tcp:\n  routers:\n"
      "    digits: {rule: 'HostSNI(`*`)', service: t, entryPoints: [kd-tcp-" +
      std::string(30000, '7') +
      "]}\n"
      "  services:\n    t: {loadBalancer: {servers: [{address: \"10.0.0.5:5432\"}]}}\n";
  auto dry = admin.Post("/api/v1/gateway/import", json{{"yaml", doc}, {"dry_run", true}}.dump());
  // No router reads, and the stream router is held back by the unread ones listening on its
  // entry point too: answered as every document with nothing to import is, with the reasons.
  ASSERT_EQ(dry.status, 400) << dry.body.substr(0, 2000) << server_->ErrSoFar();
  EXPECT_EQ(Body(dry)["code"], "validation_error");
  for (const char* why : {"no importable routes: ", "does not read",
                          "tcp router digits: held back with its host group: router "}) {
    EXPECT_NE(dry.body.find(why), std::string::npos) << why << "\n" << dry.body.substr(0, 2000);
  }

  json config = json::parse(ExternalGatewayConfig(dir_.Join("traefik-dynamic")));
  config["acme_email"] = std::string(100000, 'a') + "@example.com";
  auto set = admin.Do("PUT", "/api/v1/gateway/config", config.dump());
  EXPECT_EQ(set.status, 400) << set.body.substr(0, 2000) << server_->ErrSoFar();
  EXPECT_NE(set.body.find("ACME e-mail"), std::string::npos) << set.body.substr(0, 2000);

  const fs::path dir = dir_.Path();
  Drop(doc);
  const std::string result_file = (dir / "gateway-import.result.yml").string();
  ASSERT_TRUE(
      Eventually([&] { return ReadFile(result_file).find("ok:") != std::string::npos; }, 60s))
      << server_->ErrSoFar();
  const std::string result = ReadFile(result_file);
  EXPECT_NE(result.find("ok: false"), std::string::npos) << result.substr(0, 2000);
  EXPECT_NE(result.find("does not read"), std::string::npos) << result.substr(0, 2000);
  EXPECT_TRUE(fs::exists(dir / "gateway-import.failed.yml"));
  EXPECT_FALSE(fs::exists(dir / "gateway-import.yml"));
  EXPECT_EQ(admin.Get("/api/v1/health").status, 200) << server_->ErrSoFar();
  EXPECT_EQ(Body(admin.Get("/api/v1/gateway"))["routes"], json::array());
  testing::ProcessResult stopped = Stop();
  EXPECT_EQ(stopped.signal, 0) << stopped.err;
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

// An imported router keeps the protection it had, also from inside a chain, or stays out with
// the reason; a TCP or UDP router listens where its entry point does; a router the gateway
// refuses is listed while the other hosts go in. Each router names its entry points: one without
// them listens on every entry point, so that a catch-all stream router there would take its
// hosts' requests and hold them back with it.
TEST_F(GatewayImportE2ETest, ImportedRoutersKeepTheirProtectionOrStayOut) {
  Start(WithSecrets({}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);
  const std::string doc = R"y(
entryPoints:
  postgres: {address: ":5432"}
  dns: {address: ":53/udp"}
  elsewhere: {address: ":9000"}
http:
  routers:
    admin:
      {rule: "Host(`admin.example.com`)", entryPoints: [websecure], service: s,
       middlewares: [admin-chain]}
    sso:
      {rule: "Host(`sso.example.com`)", entryPoints: [websecure], service: s,
       middlewares: [authelia@docker]}
    digest:
      {rule: "Host(`digest.example.com`)", entryPoints: [websecure], service: s,
       middlewares: [old-auth]}
    open: {rule: "Host(`open.example.com`)", entryPoints: [websecure], service: s}
  services:
    s: {loadBalancer: {servers: [{url: "http://10.0.0.8:8080"}]}}
  middlewares:
    lan: {ipAllowList: {sourceRange: [10.0.0.0/8, 192.168.0.0/16]}}
    secure-headers: {headers: {contentTypeNosniff: true}}
    admin-chain: {chain: {middlewares: [lan, secure-headers]}}
    old-auth: {digestAuth: {users: ["ana:realm:0123"]}}
tcp:
  routers:
    pg: {rule: "HostSNI(`*`)", service: pg, entryPoints: [postgres]}
    ssh: {rule: "HostSNI(`*`)", service: pg, entryPoints: [web]}
  services:
    pg: {loadBalancer: {servers: [{address: "10.0.0.5:5432"}]}}
udp:
  routers:
    resolver: {entryPoints: [dns], service: dns}
  services:
    dns: {loadBalancer: {servers: [{address: "10.0.0.53:53"}]}}
)y";
  auto imported = admin.Post("/api/v1/gateway/import", json{{"yaml", doc}}.dump());
  ASSERT_EQ(imported.status, 200) << imported.body;
  json result = Body(imported);
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["created"], 4) << result.dump();
  const std::string warnings = result["warnings"].dump();
  for (const char* reason :
       {"router sso: middleware authelia@docker not defined in this file",
        "router digest: middleware old-auth (digestAuth) may protect the route",
        "(tcp/0): validation error: public port must be 1-65535 — skipped"}) {
    EXPECT_NE(warnings.find(reason), std::string::npos) << reason << "\n" << warnings;
  }

  const json state = Body(admin.Get("/api/v1/gateway"));
  std::map<std::string, json> by_label;
  for (const json& r : state.value("routes", json::array())) {
    std::string label =
        r.value("mode", "") == "stream"
            ? r.value("protocol", "") + "/" + std::to_string(r.value("listen_port", 0))
            : r.value("domain", "");
    by_label[label] = r;
  }
  std::vector<std::string> labels;
  for (const auto& [label, r] : by_label) labels.push_back(label);
  ASSERT_EQ(labels, (std::vector<std::string>{"admin.example.com", "open.example.com", "tcp/5432",
                                              "udp/53"}))
      << state.dump();
  EXPECT_EQ(by_label["admin.example.com"].value("ip_allow_list", ""), "10.0.0.0/8,192.168.0.0/16")
      << by_label["admin.example.com"].dump();
  EXPECT_EQ(by_label["admin.example.com"].value("security_headers", false), true);
  EXPECT_EQ(by_label["open.example.com"].value("ip_allow_list", ""), "");
}

// Files shaped like a home lab's and a company's, one uploaded and one dropped into the data
// directory, on a server that renders for a Traefik of the administrator's own: the routes file
// Traefik reads, read back, serves exactly the routers that came in, each with its protection;
// every other router is listed as skipped with its reason and is nowhere in the file; and the
// entry points the file names are listed for that Traefik to declare.
TEST_F(GatewayImportE2ETest, ImportedFilesReachTraefikNoWiderThanTheyServed) {
  Start(WithSecrets({}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);
  const fs::path dynamic = dir_.Join("traefik-dynamic");
  auto set = admin.Do("PUT", "/api/v1/gateway/config", ExternalGatewayConfig(dynamic.string()));
  ASSERT_EQ(set.status, 200) << set.body;
  const fs::path corpus = KELDRA_TRAEFIK_CORPUS;

  const json upload = Upload(admin, "homelab-split-listeners.yml");
  EXPECT_EQ(upload["ok"], true) << upload.dump();
  EXPECT_EQ(upload["created"], 2) << upload.dump();
  std::map<std::string, std::string> skipped = Skipped(upload);
  EXPECT_EQ(skipped.size(), 7u) << upload.dump();
  // Its LAN twin serves the same host on a listener the gateway does not keep.
  EXPECT_NE(skipped["router nextcloud"].find("held back with its host group: router "
                                             "nextcloud-lan, which can take requests for the same "
                                             "host names, is not imported (entry point "
                                             "websecure-int listens on 192.168.1.5:8443 only"),
            std::string::npos)
      << upload.dump();
  EXPECT_NE(skipped["router portainer"].find("entry point websecure-int listens on "
                                             "192.168.1.5:8443 only"),
            std::string::npos)
      << upload.dump();
  EXPECT_NE(skipped["router pihole"].find("redirects what"), std::string::npos) << upload.dump();

  Drop(ReadFile((corpus / "company-edge.yml").string()));
  const fs::path result_file = fs::path(dir_.Path()) / "gateway-import.result.yml";
  // The result says "import not finished" while the import runs; its outcome ("ok") comes last.
  ASSERT_TRUE(Eventually(
      [&] { return ReadFile(result_file.string()).find("ok:") != std::string::npos; }, 60s))
      << server_->ErrSoFar();
  const std::string dropped = ReadFile(result_file.string());
  EXPECT_NE(dropped.find("ok: true"), std::string::npos) << dropped;
  EXPECT_NE(dropped.find("created: 3"), std::string::npos) << dropped;
  for (const char* skip :
       {"router intranet", "ask for client certificates", "udp router dns",
        "listens on 10.0.0.2:53/udp only", "router tenants",
        "gives way to admin.apps.corp.example.com",
        // Read whole, then refused by the gateway's own check of the route,
        // which holds back the host's other router.
        "wildcard domains need passthrough mode", "held back with its host group: router shops,",
        // Named no entry point, so it listened on the stream's as well.
        "held back with its host group: router status-page,",
        // A passthrough's port-80 half would proxy plain HTTP to the directory, which the file
        // never sends anywhere.
        "Traefik answers GET http://ldap.corp.example.com/ on :80 (web) from outside with "
        "nothing (no router), and the routes the gateway would write answer it with served by "
        "http://10.0.2.11:80 at /"}) {
    EXPECT_NE(dropped.find(skip), std::string::npos) << skip << "\n" << dropped;
  }

  // What Traefik will read: exactly the imported routers, each with its protection.
  const fs::path routes_file = dynamic / "keldra.yml";
  const std::vector<gateway::Route> routes = RoutesTraefikReads(routes_file, 5);
  ASSERT_EQ(routes.size(), 5u);
  std::map<std::string, std::string> served;
  for (const gateway::Route& r : routes) {
    std::string what = r.Mode;
    if (r.TLS) what += " tls";
    if (!r.IPAllowList.empty()) what += " allow=" + r.IPAllowList;
    if (!r.BasicAuthUsers.empty()) {
      what += " users=" + r.BasicAuthUsers.substr(0, r.BasicAuthUsers.find(':'));
    }
    if (!r.ForwardAuthURL.empty()) what += " forward=" + r.ForwardAuthURL;
    served[r.IsStream() ? r.Protocol + "/" + std::to_string(r.ListenPort)
                        : r.Domain + r.PathPrefix] = what;
  }
  EXPECT_EQ(served,
            (std::map<std::string, std::string>{
                {"billing.corp.example.com/api",
                 "http tls allow=203.0.113.0/24 forward=http://oauth2-proxy:4180/oauth2/auth"},
                {"media.home.example.net", "http tls"},
                {"udp/514", "stream"},
                {"vault.home.example.net", "http tls allow=192.168.1.0/24 users=ana"},
                {"www.corp.example.com", "http tls"},
            }));
  const std::string text = ReadFile(routes_file.string());
  for (const char* host :
       {"portainer.home.example.net", "prometheus.home.example.net", "pihole.home.example.net",
        "grafana.home.example.net", "intranet.corp.example.com", "apps.corp.example.com",
        "cloud.home.example.net", "shops.corp.example.com", "kd-tcp-5432",
        "ldap.corp.example.com"}) {
    EXPECT_EQ(text.find(host), std::string::npos) << host;
  }

  // The entry points that file names, for the administrator's Traefik to declare.
  const json files = Body(admin.Get("/api/v1/gateway/files"));
  EXPECT_EQ(files["entry_points"], json::parse(R"([
    {"name": "web"}, {"name": "websecure"},
    {"name": "kd-udp-514", "address": ":514/udp"}
  ])"))
      << files.dump();
}

// The browser security headers of a shop's Traefik file reach the routes file Traefik reads,
// header by header; the routers whose headers a route cannot hold are listed as skipped and are
// nowhere in it; and a route made on the Gateway page with an allow list keeps it when the file
// routes the same host openly.
TEST_F(GatewayImportE2ETest, ImportedSecurityHeadersReachTraefiksFile) {
  Start(WithSecrets({}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);
  const fs::path dynamic = dir_.Join("traefik-dynamic");
  auto set = admin.Do("PUT", "/api/v1/gateway/config", ExternalGatewayConfig(dynamic.string()));
  ASSERT_EQ(set.status, 200) << set.body;
  auto guarded = admin.Post("/api/v1/gateway/routes",
                            R"({"domain":"blog.acme-shop.example","target_host":"10.20.0.14",)"
                            R"("target_port":2368,"ip_allow_list":"10.0.0.0/8"})");
  ASSERT_EQ(guarded.status, 201) << guarded.body;

  const json result = Upload(admin, "company-security-headers.yml");
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["created"], 3) << result.dump();
  std::map<std::string, std::string> skipped = Skipped(result);
  std::vector<std::string> names;
  for (const auto& [label, why] : skipped) names.push_back(label);
  EXPECT_EQ(names, (std::vector<std::string>{"blog.acme-shop.example", "router acme-http",
                                             "router docs", "router legacy", "router partner-api",
                                             "router staging", "router static"}))
      << result.dump();
  EXPECT_NE(skipped["blog.acme-shop.example"].find("admits only 10.0.0.0/8"), std::string::npos);
  EXPECT_NE(skipped["router partner-api"].find("accessControlAllowOriginList"), std::string::npos);

  const fs::path routes_file = dynamic / "keldra.yml";
  std::map<std::string, gateway::Route> by_domain;
  for (const gateway::Route& r : RoutesTraefikReads(routes_file, 4)) {
    by_domain[r.Domain + r.PathPrefix] = r;
  }
  ASSERT_EQ(by_domain.size(), 4u);
  EXPECT_EQ(by_domain["blog.acme-shop.example"].IPAllowList, "10.0.0.0/8");
  const gateway::Route& www = by_domain["www.acme-shop.example"];
  EXPECT_EQ(www.ResponseHeaders,
            "Permissions-Policy: camera=(), microphone=(), geolocation=()\n"
            "Referrer-Policy: same-origin\nServer: \n"
            "Strict-Transport-Security: max-age=63072000; includeSubDomains; preload\n"
            "X-Content-Type-Options: nosniff\nX-Frame-Options: DENY\nX-Powered-By: \n"
            "X-XSS-Protection: 1; mode=block")
      << ReadFile(routes_file.string());
  const gateway::Route& app = by_domain["app.acme-shop.example"];
  EXPECT_TRUE(app.SecurityHeaders);
  EXPECT_EQ(app.ResponseHeaders,
            "Content-Security-Policy: default-src 'self'; img-src 'self' data:; frame-ancestors "
            "'self'\nContent-Security-Policy-Report-Only: default-src 'self'; report-uri "
            "/csp-report");
  EXPECT_EQ(by_domain["api.acme-shop.example/v2"].ResponseHeaders,
            "Access-Control-Allow-Credentials: true\n"
            "Access-Control-Allow-Headers: Authorization, Content-Type\n"
            "Access-Control-Allow-Methods: GET, POST, PUT, DELETE\n"
            "Access-Control-Allow-Origin: https://app.acme-shop.example\n"
            "Access-Control-Max-Age: 600");
  const std::string text = ReadFile(routes_file.string());
  for (const char* host :
       {"partners.acme-shop.example", "static.acme-shop.example", "legacy.acme-shop.example",
        "staging.acme-shop.example", "docs.acme-shop.example"}) {
    EXPECT_EQ(text.find(host), std::string::npos) << host;
  }
}

// Who Traefik lets make a request with one set of routers: the guards of the router it hands the
// request to ("users=ed", "allow=10.0.0.0/8", "forward=http://sso"), or nothing when no router
// takes it. Routers are ranked as Traefik ranks them (the explicit priority, else the length of
// the rule); the rules used here are hosts, paths and methods joined by && and ||.
class TraefikRouting {
 public:
  explicit TraefikRouting(const std::string& text) {
    auto root = yaml::Load(text);
    if (!root || !(*root)->IsMap()) return;
    const yaml::Value* http = (*root)->Member("http");
    if (http == nullptr || !http->IsMap()) return;
    middlewares_ = http->Member("middlewares");
    const yaml::Value* routers = http->Member("routers");
    if (routers == nullptr || !routers->IsMap()) return;
    for (const auto& [name, r] : routers->members) {
      Router one{.name = name->scalar};
      if (const yaml::Value* rule = r->Member("rule")) one.rule = rule->scalar;
      one.rank = static_cast<std::int64_t>(one.rule.size());
      if (const yaml::Value* p = r->Member("priority")) one.rank = std::stoll(p->scalar);
      if (const yaml::Value* eps = r->Member("entryPoints")) {
        for (const auto& ep : eps->items) one.entry_points.push_back(ep->scalar);
      }
      if (const yaml::Value* mws = r->Member("middlewares")) {
        for (const auto& m : mws->items) Guards(m->scalar, one.guards);
      }
      routers_.push_back(std::move(one));
    }
    std::ranges::stable_sort(routers_, std::greater{}, &Router::rank);
  }

  std::size_t Routers() const { return routers_.size(); }

  // The guards of the router that takes the request; nullopt when none takes it.
  std::optional<std::set<std::string>> Serve(std::string_view entry_point, std::string_view host,
                                             std::string_view path, std::string_view method) const {
    gateway::files::RuleReach request{
        .Hosts = std::vector<std::string>{std::string(host)},
        .Paths = std::vector<gateway::files::PathMatch>{{std::string(path), true}},
        .Methods = std::vector<std::string>{std::string(method)}};
    for (const Router& r : routers_) {
      if (!r.entry_points.empty() &&
          std::ranges::find(r.entry_points, entry_point) == r.entry_points.end())
        continue;
      if (gateway::files::ReachesMeet(gateway::files::ReachOfRule(r.rule), request)) {
        return r.guards;
      }
    }
    return std::nullopt;
  }

 private:
  struct Router {
    std::string name, rule;
    std::int64_t rank = 0;
    std::vector<std::string> entry_points;
    std::set<std::string> guards;
  };

  void Guards(const std::string& ref, std::set<std::string>& out) const {
    const yaml::Value* m =
        middlewares_ != nullptr ? middlewares_->Member(ref.substr(0, ref.find('@'))) : nullptr;
    if (m == nullptr) return;
    if (const yaml::Value* basic = m->Member("basicAuth")) {
      for (const auto& u : basic->Member("users")->items) {
        out.insert("users=" + u->scalar.substr(0, u->scalar.find(':')));
      }
    }
    if (const yaml::Value* allow = m->Member("ipAllowList")) {
      for (const auto& range : allow->Member("sourceRange")->items) {
        out.insert("allow=" + range->scalar);
      }
    }
    if (const yaml::Value* forward = m->Member("forwardAuth")) {
      out.insert("forward=" + forward->Member("address")->scalar);
    }
    if (const yaml::Value* chain = m->Member("chain")) {
      for (const auto& inner : chain->Member("middlewares")->items) Guards(inner->scalar, out);
    }
  }

  const yaml::Value* middlewares_ = nullptr;
  std::vector<Router> routers_;
};

// A host whose routers guard parts of it, some of them in ways a route cannot carry, imported on
// a server that renders for the administrator's own Traefik: each request is judged as Traefik
// routes it with the file before and with the routes file the server wrote after, and none is
// served to more clients, or with less sign-in, than before.
TEST_F(GatewayImportE2ETest, NoRequestIsServedWiderAfterAnImportThanBefore) {
  Start(WithSecrets({}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);
  const fs::path dynamic = dir_.Join("traefik-dynamic");
  auto set = admin.Do("PUT", "/api/v1/gateway/config", ExternalGatewayConfig(dynamic.string()));
  ASSERT_EQ(set.status, 200) << set.body;
  const std::string doc = R"y(
x-secure: &secure
  entryPoints: [websecure]
  tls: {certResolver: le}
http:
  routers:
    blog: {<<: *secure, rule: "Host(`blog.example.com`)", service: wp}
    blog-login:
      <<: *secure
      rule: "Host(`blog.example.com`) && Path(`/wp-login.php`)"
      service: wp
      middlewares: [editors]
    blog-admin:
      <<: *secure
      rule: "Host(`blog.example.com`) && PathPrefix(`/wp-admin`)"
      service: wp
      middlewares: [editors]
    api: {<<: *secure, rule: "Host(`api.example.com`)", service: api}
    api-write:
      <<: *secure
      rule: "Host(`api.example.com`) && (Method(`POST`) || Method(`DELETE`))"
      service: api
      middlewares: [deployers]
    vault: {<<: *secure, rule: "Host(`vault.example.com`)", priority: 1000, service: vault, middlewares: [office]}
    vault-api: {<<: *secure, rule: "Host(`vault.example.com`) && PathPrefix(`/v1`)", priority: 1, service: vault}
    docs: {<<: *secure, rule: "Host(`docs.example.com`)", service: wp}
    git: {<<: *secure, rule: "Host(`git.example.com`)", service: api}
    git-admin:
      <<: *secure
      rule: "Host(`git.example.com`) && PathPrefix(`/admin`)"
      service: api
      middlewares: [editors]
  middlewares:
    editors: {basicAuth: {users: ["ed:$apr1$Jn5Qm0a8$ZrKq0bZl0sSMMkHn3Rq4c0"]}}
    deployers: {basicAuth: {users: ["deploy:$apr1$Jn5Qm0a8$ZrKq0bZl0sSMMkHn3Rq4c0"]}}
    office: {ipAllowList: {sourceRange: [10.20.0.0/16]}}
  services:
    wp: {loadBalancer: {servers: [{url: "http://10.0.0.5:8080"}]}}
    api: {loadBalancer: {servers: [{url: "http://10.0.0.6:3000"}]}}
    vault: {loadBalancer: {servers: [{url: "http://10.0.0.7:8200"}]}}
)y";
  auto imported = admin.Post("/api/v1/gateway/import", json{{"yaml", doc}}.dump());
  ASSERT_EQ(imported.status, 200) << imported.body;
  const json result = Body(imported);
  EXPECT_EQ(result["ok"], true) << result.dump();
  std::map<std::string, std::string> skipped;
  for (const json& r : result["routes"]) {
    if (r["action"] == "skipped") skipped[r.value("label", "")] = r.value("error", "");
  }
  // A host stays out whole when one of its routers cannot come in, or when the gateway's order
  // of routes would hand one of its requests to another router than Traefik's.
  const std::string held = "held back with its host group: router ";
  const std::string vault_order =
      "Traefik sends GET https://vault.example.com/v1 on entry point websecure to router vault, "
      "and the gateway would send it to the route of router vault-api";
  for (const auto& [router, why] : std::vector<std::pair<std::string, std::string>>{
           {"router blog", held + "blog-login,"},
           {"router blog-admin", held + "blog-login,"},
           {"router api", held + "api-write,"},
           {"router vault", vault_order},
           {"router vault-api", vault_order},
       }) {
    EXPECT_NE(skipped[router].find(why), std::string::npos) << router << "\n" << result.dump();
  }

  const fs::path routes_file = dynamic / "keldra.yml";
  ASSERT_EQ(RoutesTraefikReads(routes_file, 3).size(), 3u);
  const TraefikRouting before(doc), after(ReadFile(routes_file.string()));
  ASSERT_EQ(before.Routers(), 10u);
  struct Request {
    std::string host, path, method;
  };
  const Request requests[] = {
      {"blog.example.com", "/wp-login.php", "POST"},
      {"blog.example.com", "/", "GET"},
      {"blog.example.com", "/wp-admin/edit.php", "GET"},
      {"api.example.com", "/items", "POST"},
      {"api.example.com", "/items", "GET"},
      {"vault.example.com", "/v1/secret/db", "GET"},
      {"vault.example.com", "/ui/", "GET"},
      {"docs.example.com", "/", "GET"},
      {"git.example.com", "/admin/users", "GET"},
      {"git.example.com", "/explore", "GET"},
      {"nothing.example.com", "/", "GET"},
  };
  int served_after = 0;
  for (const Request& q : requests) {
    SCOPED_TRACE(q.host + q.path + " " + q.method);
    auto was = before.Serve("websecure", q.host, q.path, q.method);
    auto now = after.Serve("websecure", q.host, q.path, q.method);
    if (!now) continue;
    served_after++;
    ASSERT_TRUE(was.has_value()) << "served after the import, never before";
    EXPECT_TRUE(std::ranges::includes(*now, *was)) << "guarded less after the import";
  }
  // Not a vacuous pass: the routers Traefik's order allowed came through, guards and all.
  EXPECT_EQ(served_after, 3);
  EXPECT_EQ(after.Serve("websecure", "git.example.com", "/admin/x", "GET"),
            (std::set<std::string>{"users=ed"}));
  EXPECT_EQ(after.Serve("websecure", "git.example.com", "/", "GET"), std::set<std::string>{});
  EXPECT_FALSE(after.Serve("websecure", "blog.example.com", "/wp-admin/x", "GET").has_value());
  EXPECT_FALSE(after.Serve("websecure", "vault.example.com", "/v1/x", "GET").has_value());
}

// A route made on the Gateway page with basic auth keeps its sign-in: a router imported over it
// that names other users, more users or another kind of sign-in is skipped with the reason, and
// the stored users stay as they were.
TEST_F(GatewayImportE2ETest, AReimportNeverChangesAStoredRoutesSignIn) {
  Start(WithSecrets({}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);
  auto made =
      admin.Post("/api/v1/gateway/routes",
                 R"({"domain":"vault.example.com","target_host":"10.0.0.9",)"
                 R"("target_port":8080,"basic_auth":[{"user":"anna","password":"s3cret-pw"}]})");
  ASSERT_EQ(made.status, 201) << made.body;
  for (const std::string middleware :
       {"{basicAuth: {users: [\"bert:$apr1$x$y\"]}}",
        "{basicAuth: {users: [\"anna:$apr1$x$y\", \"bert:$apr1$x$z\"]}}",
        "{forwardAuth: {address: \"http://sso:9091/verify\"}}"}) {
    SCOPED_TRACE(middleware);
    const std::string doc =
        "http:\n  routers:\n    vault: {rule: \"Host(`vault.example.com`)\", service: s, "
        "middlewares: [m]}\n  services:\n    s: {loadBalancer: {servers: [{url: "
        "\"http://10.0.0.9:8080\"}]}}\n  middlewares:\n    m: " +
        middleware + "\n";
    auto imported = admin.Post("/api/v1/gateway/import", json{{"yaml", doc}}.dump());
    ASSERT_EQ(imported.status, 200) << imported.body;
    const json result = Body(imported);
    EXPECT_EQ(result["updated"], 0) << result.dump();
    EXPECT_NE(Skipped(result)["vault.example.com"].find("signs its users in with basic auth"),
              std::string::npos)
        << result.dump();
    const json state = Body(admin.Get("/api/v1/gateway"));
    ASSERT_EQ(state["routes"].size(), 1u);
    EXPECT_EQ(state["routes"][0]["basic_auth_users"], json::array({"anna"}));
    EXPECT_EQ(state["routes"][0].value("forward_auth_url", ""), "");
  }
}

// An import is stored whole or not at all: killed the moment its first route can be seen, the
// server comes back with every route of the document, and the start says the import did not end.
TEST_F(GatewayImportE2ETest, AKillDuringTheWritesLeavesTheWholeImportOrNone) {
  Start(WithSecrets({}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);
  constexpr int kRouters = 3000;
  const std::string body = json{{"yaml", ManyRouters(kRouters)}}.dump();
  std::thread upload(
      [uploader = admin, &body]() mutable { (void)uploader.Post("/api/v1/gateway/import", body); });
  long seen = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        seen = StoredRoutes(admin);
        return seen > 0;
      },
      120s))
      << server_->ErrSoFar();
  ASSERT_EQ(::kill(server_->Pid(), SIGKILL), 0);
  (void)server_->Wait(60s);
  upload.join();
  server_.reset();
  EXPECT_EQ(seen, kRouters) << "a route was seen before the others were stored";

  Start(WithSecrets({}));
  Browser again = SignedInAgain();
  EXPECT_EQ(StoredRoutes(again), kRouters);
}

// A stop during an upload ends the import within the stop's grace: the client is answered that
// it was cut, nothing of it is written, and the next start says so. A dropped file alike.
// A stop's own timing decides what these see (how far the import got when the stop came, how long
// the server takes to end it), so they run against the plain build only, outside the sanitizer
// tier's suites.
class GatewayImportStopE2ETest : public GatewayImportE2ETest {};

TEST_F(GatewayImportStopE2ETest, AStopDuringAnImportEndsItWritingNothing) {
  Start(WithSecrets({}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);
  const fs::path mark = dir_.Join("gateway-import.running.yml");
  const fs::path result = dir_.Join("gateway-import.result.yml");
  const std::string doc = ManyRouters(12000);
  Reply answer;
  std::thread upload([uploader = admin, &answer, body = json{{"yaml", doc}}.dump()]() mutable {
    answer = uploader.Post("/api/v1/gateway/import", body);
  });
  ASSERT_TRUE(Eventually([&] { return fs::exists(mark); }, 60s)) << server_->ErrSoFar();
  testing::ProcessResult stopped = Stop();
  upload.join();
  EXPECT_EQ(stopped.signal, 0) << "the stop was not obeyed before its grace ran out";
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(answer.status, 503) << answer.body;
  EXPECT_EQ(Body(answer).value("code", ""), "import_cut") << answer.body;
  EXPECT_TRUE(fs::exists(mark));

  Start(WithSecrets({}));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(mark); }, 60s));
  EXPECT_NE(ReadFile(result.string()).find("nothing of it was written"), std::string::npos)
      << ReadFile(result.string());
  EXPECT_TRUE(server_->WaitForOutput("an import was cut by a stop", 30s));
  Browser again = SignedInAgain();
  EXPECT_EQ(StoredRoutes(again), 0);

  // Dropped: the stop cuts it as well, and it stays aside as failed.
  Drop(doc);
  ASSERT_TRUE(Eventually([&] { return fs::exists(mark); }, 60s)) << server_->ErrSoFar();
  stopped = Stop();
  EXPECT_EQ(stopped.signal, 0);
  EXPECT_TRUE(fs::exists(dir_.Join("gateway-import.failed.yml")));
  Start(WithSecrets({}));
  EXPECT_TRUE(Eventually(
      [&] {
        return !fs::exists(mark) &&
               ReadFile(result.string()).find("nothing of it was written") != std::string::npos;
      },
      60s))
      << ReadFile(result.string());
  Browser third = SignedInAgain();
  EXPECT_EQ(StoredRoutes(third), 0);
}

}  // namespace
}  // namespace keldra::e2e
