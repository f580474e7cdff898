/*
 * Sends requests through the full router of a test server and checks the cluster's setup, join,
 * start and hint endpoints, then tests the probe of a peer and the settings-file functions
 * directly. The routes act on the fixture's container_, so the tests look there to see whether the
 * consensus layer was left off or turned on. Peers are played by loopback servers, by ports nobody
 * listens on and by SilentPort. Creating an account with Account() changes what the setup
 * endpoints allow, so within a test the anonymous requests come first.
 */
#include "app/clusternode/cluster_routes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/server/router.h"
#include "auth/invitations/service.h"
#include "auth/users/service.h"
#include "auth/users/token_service.h"
#include "cluster/raft/control/joiner.h"
#include "cluster/raft/service.h"
#include "lib/http/cookie.h"
#include "testing/http_request.h"
#include "testing/loopback_server.h"
#include "testing/ports.h"
#include "testing/router_fixture.h"
#include "testing/temp_dir.h"

namespace keldra::app::clusternode {
namespace {

using json = nlohmann::json;

class ClusterRoutesTest : public testing::RouterFixture {
 protected:
  ClusterRoutesTest() {
    // Set before the container and router are built, so the address hints do not depend on the
    // network interfaces of the machine that runs the test.
    cfg_.Setup.pinned_ipv4 = "127.0.0.1";
    Container();
  }
};

TEST_F(ClusterRoutesTest, JoinRefusalsComeBeforeAnythingIsContacted) {
  // The member URL names a closed port: a refusal that got past validation would show as 502.
  const std::string peer = "http://127.0.0.1:1";
  // Code and error text are compared in full, as clients see both.
  struct Case {
    std::string name, body, code, error;
  };
  const std::vector<Case> cases = {
      {"no body", "", "validation_error", "Invalid request data"},
      {"no token", R"({"peer_url":")" + peer + R"("})", "validation_error", "Invalid request data"},
      {"only a slash", R"({"peer_url":" / ","token":"t"})", "validation_error",
       "peer_url is required"},
      {"bind address without a colon",
       R"({"peer_url":")" + peer + R"(","token":"t","bind_addr":"7000"})", "validation_error",
       "invalid Raft bind address \"7000\" — expected host:port like \":7000\""},
      {"bind port out of range",
       R"({"peer_url":")" + peer + R"(","token":"t","bind_addr":":70000"})", "validation_error",
       "invalid Raft bind address \":70000\" — expected host:port like \":7000\""},
      {"advertise host that does not resolve",
       R"({"peer_url":")" + peer + R"(","token":"t","advertise_addr":"no-such-host.invalid:7000"})",
       "validation_error",
       "the Raft advertise host \"no-such-host.invalid\" does not resolve — give an IP address, "
       "or a name the other nodes can look up"},
      {"advertise address without a host",
       R"({"peer_url":")" + peer + R"(","token":"t","advertise_addr":":7000"})", "validation_error",
       "invalid Raft advertise address \":7000\" — expected host:port like \"10.0.0.2:7000\""},
      // Public addresses and names never get into this node's certificate: the others could
      // not call it, so the join stops here rather than after the member added it.
      {"advertise address the authority does not certify",
       R"({"peer_url":")" + peer + R"(","token":"t","advertise_addr":"192.0.2.2:7000"})",
       "validation_error",
       "the other nodes would reach this one at https://192.0.2.2:8080, an address the cluster's "
       "certificate authority does not certify (it certifies private addresses and names under "
       ".internal); give a private advertise address"},
  };
  auto router = Build();
  // The wizard's join shares the limiter of the reachability check, which allows a burst of 10.
  // These eight requests, the one for plain text and the last one below make ten; further cases
  // here could meet a 429 instead of the answer they expect.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response resp = Serve(*router, "POST", "/api/v1/setup/join-raft-cluster", c.body);
    EXPECT_EQ(resp.status, 400) << resp.body;
    json body = json::parse(resp.body);
    EXPECT_EQ(body["code"], c.code);
    EXPECT_EQ(body["error"], c.error);
  }
  // None of the refused joins has started the consensus layer.
  EXPECT_FALSE(container_->GetRaftService().Enabled());

  // The one-line join command asks for text: its shell prints the refusal as a sentence, with
  // the status kept for its exit code.
  http::Headers text;
  text.Set("Accept", "text/plain");
  http::Response said = Serve(*router, "POST", "/api/v1/setup/join-raft-cluster",
                              R"({"peer_url":"ftp://a","token":"t"})", text);
  EXPECT_EQ(said.status, 400);
  EXPECT_EQ(said.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  // The same kind of refusal as above turned into a sentence: first letter raised, full stop and
  // line break added.
  EXPECT_EQ(said.body, "Peer_url must be an http:// or https:// URL of a cluster node.\n");

  // The same checks guard the administrator's routes, behind the acknowledgement of data loss.
  const http::Headers admin = Account("admin@example.com");
  // Left without its closing brace, so that each case can add a member before closing the object.
  const std::string join = R"({"peer_url":")" + peer + R"(","token":"t","bind_addr":"7000")";
  struct AdminCase {
    std::string name, path, body, code;
  };
  // Every body carries a bad bind address. Where the acknowledgement is missing the answer is
  // still ack_required, which shows that it is checked first; the text "true" does not count as
  // the boolean.
  for (const AdminCase& c : std::vector<AdminCase>{
           {"join without acknowledgement", "/api/v1/cluster/join", join + "}", "ack_required"},
           {"join acknowledged as a text", "/api/v1/cluster/join",
            join + R"(,"acknowledge_data_loss":"true"})", "ack_required"},
           {"join acknowledged, bad bind address", "/api/v1/cluster/join",
            join + R"(,"acknowledge_data_loss":true})", "validation_error"},
           {"start, bad bind address", "/api/v1/cluster/start", R"({"bind_addr":" 7000 "})",
            "validation_error"},
       }) {
    SCOPED_TRACE(c.name);
    http::Response resp = Serve(*router, "POST", c.path, c.body, admin);
    EXPECT_EQ(resp.status, 400) << resp.body;
    EXPECT_EQ(json::parse(resp.body)["code"], c.code);
  }
  EXPECT_FALSE(container_->GetRaftService().Enabled());

  // Once an account exists, the wizard's join is closed.
  http::Response closed = Serve(*router, "POST", "/api/v1/setup/join-raft-cluster",
                                R"({"peer_url":")" + peer + R"(","token":"t"})");
  // The peer is still the closed port, so a 403 rather than a 502 means that it was not dialled.
  // The administrator's account made above is what closed this route.
  EXPECT_EQ(closed.status, 403);
  EXPECT_EQ(json::parse(closed.body)["error"],
            "Setup has already been completed; join is not allowed here. Sign in to this server "
            "as an administrator and use Join a cluster on its Cluster page (POST "
            "/api/v1/cluster/join)");
}

TEST_F(ClusterRoutesTest, ReachabilityCheckIsTheWizardsUntilAnAdministratorTakesOver) {
  testing::LoopbackServer listening(
      [](http::Request&, http::Response& resp) { resp.SetJSON(200, "{}"); });
  // A port that really listens, on loopback, so the positive case needs no outside network.
  const std::string open = "127.0.0.1:" + std::to_string(listening.Port());
  auto router = Build();
  struct Case {
    std::string name, body;
    int status;
    json data;  // the expected answer, or the expected error text when status is 400
  };
  // The last case puts blanks around the address; the answer must name it without them.
  const std::vector<Case> cases = {
      {"no body", "", 400, "Invalid request data"},
      {"addr not a text", R"({"addr":7000})", 400, "Invalid request data"},
      {"addr of blanks", R"({"addr":"   "})", 400, "addr is required"},
      {"listening port",
       R"({"addr":" )" + open + R"( "})",
       200,
       {{"reachable", true}, {"addr", open}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response resp = Serve(*router, "POST", "/api/v1/setup/check-reachable", c.body);
    ASSERT_EQ(resp.status, c.status) << resp.body;
    json body = json::parse(resp.body);
    if (c.status == 400) {
      // In the refused cases data holds a plain string, which compares equal to the error text as
      // JSON.
      EXPECT_EQ(body["error"], c.data);
    } else {
      EXPECT_EQ(body["data"], c.data);
    }
  }
  // An address that cannot be dialled is an answer, not a refusal.
  json no_port = json::parse(
      Serve(*router, "POST", "/api/v1/setup/check-reachable", R"({"addr":"127.0.0.1"})").body);
  // An address without a port cannot be dialled. The caller still gets data, with reachable false
  // and a text that says why.
  EXPECT_EQ(no_port["data"]["reachable"], false);
  EXPECT_EQ(no_port["data"]["addr"], "127.0.0.1");
  EXPECT_NE(no_port["data"].value("error", ""), "");

  // After the first account: administrators only.
  const http::Headers admin = Account("admin@example.com");
  // Signed in but not an administrator: this account separates the 403 below from the 401 of a
  // request with no sign-in.
  const http::Headers user = Account("user@example.com");
  const std::string body = R"({"addr":")" + open + R"("})";
  EXPECT_EQ(Serve(*router, "POST", "/api/v1/setup/check-reachable", body).status, 401);
  EXPECT_EQ(Serve(*router, "POST", "/api/v1/setup/check-reachable", body, user).status, 403);
  EXPECT_EQ(Serve(*router, "POST", "/api/v1/setup/check-reachable", body, admin).status, 200);
}

TEST_F(ClusterRoutesTest, ReachabilityCheckIsRateLimitedPerClient) {
  auto router = Build();
  int refused = 0;
  // A blank address is refused without dialling, so the loop runs fast, yet each request still
  // counts against the limit.
  for (int i = 0; i < 20; ++i) {
    http::Response resp =
        Serve(*router, "POST", "/api/v1/setup/check-reachable", R"({"addr":" "})");
    if (resp.status == 429) ++refused;
  }
  // A burst of 10, refilled one every 2 s: most of twenty quick requests are turned away.
  EXPECT_GE(refused, 5);
}

TEST_F(ClusterRoutesTest, AdvertiseHintsListTheOriginAndThisMachinesAddressOnce) {
  testing::LoopbackServer listening(
      [](http::Request&, http::Response& resp) { resp.SetJSON(200, "{}"); });
  // The router's settings and the rebuilt container's must name the same port, or the hints would
  // offer a URL at which nothing listens.
  cfg_.Addr = ":" + std::to_string(listening.Port());
  cfg_.Setup.raft_port = "17000";
  const std::string own = "http://127.0.0.1:" + std::to_string(listening.Port());
  // The cluster node takes the address it is reached at from the configuration the server
  // started with.
  app::config::Config started = testing::ContainerConfig(dir_);
  started.Addr = cfg_.Addr;
  // The old container goes first, because the new one is built over the same directory.
  container_.reset();
  auto built = app::di::NewContainer(Quiet(), started);
  ASSERT_TRUE(built) << built.error().Message();
  container_ = std::move(*built);
  auto router = Build();
  const http::Headers admin = Account("admin@example.com");
  struct Case {
    std::string name, query;
    std::vector<std::string> urls;
  };
  const std::vector<Case> cases = {
      {"no origin", "", {own}},
      {"origin with a path",
       "?origin=https%3A%2F%2F127.0.0.1%3A1%2Fsetup%3Fx%3D1",
       {"https://127.0.0.1:1", own}},
      {"origin is this machine", "?origin=" + http::QueryEscape(own), {own}},
      {"origin not a web URL", "?origin=ftp%3A%2F%2F127.0.0.1%3A1", {own}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response resp =
        Serve(*router, "GET", "/api/v1/cluster/advertise-hints" + c.query, "", admin);
    ASSERT_EQ(resp.status, 200) << resp.body;
    json data = json::parse(resp.body)["data"];
    EXPECT_EQ(data["ipv4"], "127.0.0.1");
    EXPECT_EQ(data["raft_addr"], "127.0.0.1:17000");
    std::vector<std::string> urls;
    // Collected in the order they are sent, since the comparison below also checks the order.
    for (const json& cand : data["candidates"]) {
      urls.push_back(cand["url"]);
      // This machine's listening URL answers; the origin's closed port does not, and says why.
      EXPECT_EQ(cand["reachable"], cand["url"] == own) << cand.dump();
      EXPECT_EQ(cand.contains("error"), cand["url"] != own) << cand.dump();
    }
    EXPECT_EQ(urls, c.urls);
  }
  // The hints are not open to a request without sign-in.
  EXPECT_EQ(Serve(*router, "GET", "/api/v1/cluster/advertise-hints").status, 401);
}

// Reads what a connection sends and closes it without a word, as a port that speaks a binary
// protocol does to an HTTP request it cannot frame.
class SilentPort {
 public:
  // Binds to port 0, so the system picks a free port, and getsockname then reads back which one it
  // was. Listening has begun before the thread starts, so a client can connect as soon as the
  // constructor returns.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Takes the descriptor by value, so the thread does not touch the object's members.
    thread_ = std::jthread([fd = fd_] {
      // Runs until accept fails, which the shutdown in the destructor brings about.
      for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) {
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        ::close(c);
      }
    });
  }
  // The shutdown wakes a thread waiting in accept; closing alone need not do so. The thread is
  // joined after this body, when thread_ is destroyed, and without the wake-up that join could
  // wait forever.
  ~SilentPort() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Declared last and therefore destroyed, and so joined, first.
  std::jthread thread_;
};

// Before set-up anyone may ask this node to join a peer: the answer must not tell a closed port
// from a binary one or from a web server, nor carry what the peer wrote.
TEST_F(ClusterRoutesTest, OpenJoinAnswersAlikeWhateverThePeerIs) {
  SilentPort raft_like;
  testing::LoopbackServer plain_http(
      [](http::Request&, http::Response& resp) { resp.SetText(200, "internal wiki page"); });
  // Passes for a cluster node: it names a cluster ID in a header and answers the ping. It then
  // refuses everything else, with a text that must not reach the caller.
  testing::LoopbackServer refusing_node([](http::Request& req, http::Response& resp) {
    resp.headers.Set("X-Raft-Cluster-ID", "c1");
    if (req.path == "/api/v1/raft/ping") return resp.SetJSON(200, "{}");
    resp.SetJSON(403, R"({"error":"internal wiki page"})");
  });
  auto url = [](int port) { return "http://127.0.0.1:" + std::to_string(port); };
  auto router = Build();
  auto join = [&](const std::string& peer) {
    return Serve(*router, "POST", "/api/v1/setup/join-raft-cluster",
                 R"({"peer_url":")" + peer + R"(","token":"t"})");
  };
  // Holds the error text of the first peer without its URL; the other peers' texts must equal it.
  std::string first;
  for (const std::string& peer :
       {url(testing::FreePort()), url(raft_like.Port()), url(plain_http.Port())}) {
    SCOPED_TRACE(peer);
    http::Response resp = join(peer);
    EXPECT_EQ(resp.status, 502);
    json body = json::parse(resp.body);
    EXPECT_EQ(body["code"], "peer_unreachable");
    // A detail member would give away how the connection failed.
    EXPECT_FALSE(body.contains("detail")) << resp.body;
    std::string error = body["error"];
    // The message ends with the URL the caller sent. That is the one part allowed to differ, so it
    // is cut off before the texts are compared.
    ASSERT_TRUE(error.ends_with(peer)) << error;
    error.resize(error.size() - peer.size());
    if (first.empty()) first = error;
    EXPECT_EQ(error, first);
  }
  http::Response refused = join(url(refusing_node.Port()));
  EXPECT_EQ(refused.status, 502);
  // A peer that shows itself to be a node and then refuses gets a code of its own, but its words
  // are still held back.
  EXPECT_EQ(json::parse(refused.body)["code"], "peer_rejected");
  EXPECT_EQ(refused.body.find("wiki"), std::string::npos) << refused.body;
  EXPECT_FALSE(container_->GetRaftService().Enabled());
}

// Peers dial the advertised port: a start that names a port on either address listens there.
TEST_F(ClusterRoutesTest, AStartListensOnThePortItAdvertises) {
  auto router = Build();
  const http::Headers admin = Account("admin@example.com");
  const int port = testing::FreePort();
  // The body gives only the advertised address and no bind address, so the port to listen on can
  // come from nowhere else.
  http::Response started =
      Serve(*router, "POST", "/api/v1/cluster/start",
            json{{"advertise_addr", "127.0.0.1:" + std::to_string(port)}}.dump(), admin);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(json::parse(started.body)["data"]["advertise_addr"],
            "127.0.0.1:" + std::to_string(port));
  int fd = -1;
  // The listener may come up after the response, so the port is tried every 100 ms, 600 times,
  // which allows about a minute.
  for (int i = 0; i < 600 && fd < 0; ++i) {
    fd = testing::ConnectLoopback(port);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(fd, 0) << "nothing listens on the advertised port";
  // The connection only proves that something listens; it is closed without sending anything.
  if (fd >= 0) ::close(fd);
  EXPECT_TRUE(container_->GetRaftService().Enabled());
}

TEST_F(ClusterRoutesTest, OpenJoinIsRateLimitedPerClient) {
  auto router = Build();
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    // An empty object is refused for its missing fields, so no peer is dialled, but the request is
    // counted all the same.
    http::Response resp = Serve(*router, "POST", "/api/v1/setup/join-raft-cluster", "{}");
    if (resp.status == 429) ++refused;
  }
  // The same bound as for the reachability check, whose limiter this route shares.
  EXPECT_GE(refused, 5);
}

// Calls the probe directly. Its message tells the kinds of peer apart, which the open join above
// must not do.
TEST(PeerProbeTest, TellsWhichMistakeTheURLHolds) {
  SilentPort raft_like;
  testing::LoopbackServer plain_http([](http::Request&, http::Response& resp) {
    resp.status = 204;  // a server, but not one whose consensus layer runs
  });
  // A port that was free a moment ago stands for a host where no server runs.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  struct Case {
    std::string name, url, message;
  };
  // One case for each way the URL can be wrong: the binary port instead of the HTTP one, no
  // listener, a name that does not resolve, and a web server that names no cluster.
  const std::vector<Case> cases = {
      {"the consensus port", "http://127.0.0.1:" + std::to_string(raft_like.Port()),
       "the peer URL points at the Raft TCP transport port"},
      {"nothing listening", closed,
       "the peer is not accepting HTTP connections on " + closed + ". Check the URL"},
      {"unknown host", "http://no-such-host.invalid:8080",
       "could not resolve / route to http://no-such-host.invalid:8080. Check the hostname"},
      {"HTTP without a cluster", "http://127.0.0.1:" + std::to_string(plain_http.Port()),
       "the peer URL responds to HTTP but is not a keldra Raft node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = cluster::raft::control::ProbePeerClusterID(c.url);
    ASSERT_FALSE(id) << *id;
    const std::string told = cluster::raft::control::PeerProbeUserMsg(id.error(), c.url);
    // rfind with position 0 finds the text only at the very start, so this is a prefix test: the
    // message may go on after the expected part.
    EXPECT_EQ(told.rfind(c.message, 0), 0u) << id.error().Message() << " -> " << told;
  }
}

// Returns the file byte for byte, so that comparisons also notice changed comments or line ends. A
// file that cannot be opened reads as an empty string.
std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(WriteRaftEnvLinesTest, SetsTheClusterLinesAndKeepsEverythingElse) {
  testing::TempDir dir;
  const std::string path = dir.Join(".env");
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the writer reads the file.
  std::ofstream(path)
      << "JWT_SECRET=keep-me\nREFRESH_SECRET=keep-too\nRAFT_NODE_ID=old\nADDR=:9090\n";
  platform::setup::ConfigWriter writer(path, nullptr, config::EnvFileLayout());
  // One name replaces a line that is there, RAFT_NODE_ID=old, and the other two are new to the
  // file.
  auto written = WriteRaftEnvLines(
      writer, {{"RAFT_NODE_ID", "b"}, {"RAFT_ENABLED", "true"}, {"RAFT_CLUSTER_ID", "c1"}});
  ASSERT_TRUE(written) << written.error().Message();
  auto values = writer.ReadCurrentConfig();
  ASSERT_TRUE(values);
  EXPECT_EQ(values->RaftNodeID, "b");
  EXPECT_EQ(values->RaftEnabled, "true");
  EXPECT_EQ(values->RaftClusterID, "c1");
  EXPECT_EQ(values->JWTSecret, "keep-me");
  EXPECT_EQ(values->Addr, ":9090");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file was created above with the process's default mode, so the 0600 found here comes from
  // the writer.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::ifstream(path + ".tmp").good()) << "the temporary file was renamed away";
}

TEST(WriteRaftEnvLinesTest, RefusesValuesThatWouldAddLinesAndLeavesTheFileAlone) {
  testing::TempDir dir;
  const std::string path = dir.Join(".env");
  std::ofstream(path) << "JWT_SECRET=keep-me\n";
  platform::setup::ConfigWriter writer(path, nullptr, config::EnvFileLayout());
  // The last value is built with its length, 4. Without it the string would end before the NUL and
  // be the harmless "c1", which is accepted.
  for (const std::string& bad :
       {std::string("c1\nJWT_SECRET=attacker"), std::string("c1\r"), std::string("c1\0x", 4)}) {
    EXPECT_FALSE(WriteRaftEnvLines(writer, {{"RAFT_CLUSTER_ID", bad}}));
  }
  // A name that the file's layout does not know is an error too, not a line added at the end.
  EXPECT_FALSE(WriteRaftEnvLines(writer, {{"NOT_A_SETTING", "x"}}));
  // Compared once after all four calls, since a write by any of them would show here.
  EXPECT_EQ(Read(path), "JWT_SECRET=keep-me\n");
}

TEST(PersistRaftIdentityTest, NamesTheNodeOnceAndNeverWritesAFileWithoutSecrets) {
  testing::TempDir dir;
  const std::string path = dir.Join(".env");
  std::ofstream(path) << "JWT_SECRET=keep-me\nREFRESH_SECRET=keep-too\n";
  platform::setup::ConfigWriter writer(path, nullptr, config::EnvFileLayout());
  log::Logger quiet(log::Options{.level = log::Level::kFatal, .to_stderr = false});
  // The file has both token secrets but no cluster lines, so all three values are filled in.
  PersistRaftIdentity(writer, quiet, "c1", "a");
  auto values = writer.ReadCurrentConfig();
  ASSERT_TRUE(values);
  EXPECT_EQ(values->RaftClusterID, "c1");
  EXPECT_EQ(values->RaftNodeID, "a");
  EXPECT_EQ(values->RaftEnabled, "true");
  EXPECT_EQ(values->JWTSecret, "keep-me");

  // The same identity again leaves the file exactly as it is, hand edits included.
  std::ofstream(path, std::ios::app) << "# a note of the operator\n";
  // Read after the note was added, so the comparison also covers a line that is no setting. Had
  // the file been written anew, the note could have moved or gone.
  const std::string before = Read(path);
  PersistRaftIdentity(writer, quiet, "c1", "a");
  EXPECT_EQ(Read(path), before);

  const std::string bare = dir.Join("bare.env");
  // Has neither token secret, so the call must leave it as it is, although the identity would be
  // new to it.
  std::ofstream(bare) << "ADDR=:9090\n";
  platform::setup::ConfigWriter bare_writer(bare, nullptr, config::EnvFileLayout());
  PersistRaftIdentity(bare_writer, quiet, "c1", "a");
  EXPECT_EQ(Read(bare), "ADDR=:9090\n");
}

TEST(CheckRaftSettingsTest, NamesWhatAClusterNodeLacks) {
  // The node ID is left out and the bind address is a blank. Both count as missing, while the
  // cluster ID, which is given, must not be named.
  cluster::raft::RaftConfig cfg{.Enabled = true, .ClusterID = "c1", .BindAddr = " "};
  auto st = CheckRaftSettings(cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "RAFT_ENABLED=true needs RAFT_NODE_ID, RAFT_BIND_ADDR set");
  // The same incomplete settings pass once the layer is off.
  cfg.Enabled = false;
  EXPECT_TRUE(CheckRaftSettings(cfg));
  EXPECT_TRUE(
      CheckRaftSettings({.Enabled = true, .ClusterID = "c", .NodeID = "n", .BindAddr = ":7000"}));
  cluster::raft::RaftConfig keyed{
      .Enabled = true, .ClusterID = "c", .NodeID = "n", .BindAddr = ":7000"};
  // "a" is a hexadecimal digit, so 64 of them make a well-formed key.
  keyed.TransportKey = std::string(64, 'a');
  EXPECT_TRUE(CheckRaftSettings(keyed));
  // Wrong in length and in its characters. The identity is complete, so the key is the only thing
  // left to refuse.
  keyed.TransportKey = "not-a-key";
  auto bad = CheckRaftSettings(keyed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "RAFT_TRANSPORT_KEY must be 64 hexadecimal digits (e.g. from: openssl rand -hex 32)");
}

}  // namespace
}  // namespace keldra::app::clusternode
