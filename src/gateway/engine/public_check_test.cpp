/*
 * Drives PublicCheck against loopback servers playing five echo services and one probe service,
 * and compares the JSON it yields. A test sets the scripted answers first, then calls Check, which
 * runs the whole path through ToJson. The fakes count or record what they were asked, so the tests
 * can also show that a refused or failed check sent nothing further. Short polling times keep the
 * runs quick, and the hanging fakes are released when they are destroyed.
 */
#include "gateway/engine/public_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "testing/loopback_server.h"

namespace keldra::gateway::engine {
namespace {

using nlohmann::json;

// Holds a handler until the test ends, as a service that never answers.
struct Hang {
  // Atomic because the test thread sets it while a server thread reads it.
  std::atomic<bool> released{false};
  void Wait() const {
    // Gives up after 3000 waits of 10 ms, about 30 seconds, so a handler that is not released
    // still ends.
    for (int i = 0; i < 3000 && !released.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

// One IP-echo service answering a fixed body ("!500": that status; "!hang": never).
class Echo {
 public:
  Echo()
      : server_([this](http::Request&, http::Response& resp) {
          ++asked;
          std::string b;
          {
            // The body is copied under the lock and the lock dropped before any hang, so Answer is
            // not blocked by a waiting handler.
            std::lock_guard lock(mu_);
            b = body_;
          }
          if (b == "!hang") {
            hang_.Wait();
            return resp.SetText(200, "203.0.113.1");
          }
          if (b == "!500") return resp.SetText(500, "down");
          resp.SetText(200, b);
        }) {}
  // Runs before the members are destroyed, so a waiting handler is let go before server_ is torn
  // down.
  ~Echo() { hang_.released = true; }
  void Answer(std::string b) {
    std::lock_guard lock(mu_);
    body_ = std::move(b);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/ip"; }
  std::atomic<int> asked{0};

 private:
  std::mutex mu_;
  std::string body_;
  Hang hang_;
  // Declared last: it is built after the state its handler uses and destroyed before it.
  keldra::testing::LoopbackServer server_;
};

// A TCP-probe service: the start answer, then the result polls in turn (the last repeated).
class Probe {
 public:
  Probe()
      : server_([this](http::Request& req, http::Response& resp) {
          std::lock_guard lock(mu_);
          if (req.path == "/check-tcp") {
            hosts.push_back(req.QueryOr("host"));
            max_nodes = req.QueryOr("max_nodes");
            if (start == "!hang") {
              // The mutex is released while hanging so that other requests can be served, and
              // taken again because the lock_guard will unlock it on return.
              mu_.unlock();
              hang_.Wait();
              mu_.lock();
              return resp.SetJSON(200, "{}");
            }
            return resp.SetJSON(200, start);
          }
          // Only the id from the default start answer is known. With no results scripted, the poll
          // falls through to the 404.
          if (req.path == "/check-result/req-1" && !results.empty()) {
            std::string body = results.front();
            // The last result stays in place, so polls beyond the script, and the checks of
            // further ports, see it again.
            if (results.size() > 1) results.erase(results.begin());
            return resp.SetJSON(200, body);
          }
          resp.SetText(404, "no such request");
        }) {}
  ~Probe() { hang_.released = true; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

  // Three nodes with differing detail: de1 and us1 have a country and city, while jp1 has too few
  // elements to get a location.
  std::string start =
      R"({"ok":1,"request_id":"req-1","nodes":{"de1.probe":["de","Germany","Frankfurt","1.2.3.4","AS1"],"us1.probe":["us","USA","Dallas"],"jp1.probe":["jp"]}})";
  std::vector<std::string> results;
  std::vector<std::string> hosts;
  std::string max_nodes;

 private:
  std::mutex mu_;
  Hang hang_;
  keldra::testing::LoopbackServer server_;
};

class PublicCheckTest : public ::testing::Test {
 protected:
  // The echo URLs follow the order of echo_, so an index in a test is also the service's rank in a
  // tie. The window of 400 ms holds many 10 ms polls.
  PublicCheckServices Services() {
    PublicCheckServices s;
    for (auto& e : echo_) s.Echo.push_back(e.URL());
    s.Probe = probe_.URL();
    s.RequestTimeout = std::chrono::seconds(5);
    s.PollEvery = std::chrono::milliseconds(10);
    s.PollWindow = std::chrono::milliseconds(400);
    return s;
  }
  // Going through text turns the ordered JSON into the plain kind, so comparisons do not depend on
  // key order.
  json Check(std::string_view target, std::vector<int> ports = {80}) {
    return json::parse(
        ToJson(PublicCheck(Context::Background(), Services(), target, ports)).dump());
  }

  std::array<Echo, 5> echo_;
  Probe probe_;
};

TEST_F(PublicCheckTest, TheMostFrequentEchoWinsAndTheEarliestBreaksTies) {
  // A single finished node ends polling at the first answer, so the cases spend no time waiting
  // for the window.
  probe_.results = {R"({"de1.probe":[{"time":0.01}]})"};
  struct Case {
    std::vector<std::string> answers;
    std::string chosen;
    std::size_t candidates;
  } cases[] = {
      {{"198.51.100.1", "198.51.100.2", "198.51.100.1", "198.51.100.2", "198.51.100.3"},
       "198.51.100.1",
       5},
      {{"198.51.100.2", "198.51.100.1", "198.51.100.1", "198.51.100.2", "198.51.100.3"},
       "198.51.100.2",
       5},
      // Services that lie (no address, a metadata or link-local address) or fail are no answer;
      // a single honest one is enough.
      {{"<html>hi</html>", "169.254.169.254", "!500", "fe80::1", " 2001:db8::7\n"},
       "2001:db8::7",
       1},
  };
  // In the first two cases two addresses have two votes each and the one heard first wins. In the
  // third only the last service counts, and its blanks and newline are trimmed.
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < 5; ++i) echo_[i].Answer(c.answers[i]);
    json r = Check("");
    EXPECT_EQ(r["public_ip"], c.chosen);
    EXPECT_TRUE(r["detected"].get<bool>());
    EXPECT_EQ(r["candidates"].size(), c.candidates) << r.dump();
    EXPECT_FALSE(r.contains("error")) << r.dump();
  }
  // The candidates are keyed by the echo service's host.
  json r = Check("");
  // The answers of the last case are still set, so this check finds the IPv6 address again.
  EXPECT_EQ(r["candidates"][ShortHost(echo_[4].URL())], "2001:db8::7");
}

TEST_F(PublicCheckTest, NoEchoAnswerEndsTheCheckBeforeAnyProbe) {
  for (auto& e : echo_) e.Answer("!500");
  // Mixes failing services with one that answers 200 without an address; neither kind gives a
  // vote.
  echo_[2].Answer("not an address");
  json r = Check("");
  EXPECT_EQ(r["error"], "could not determine this node's public IP: no IP echo service answered");
  EXPECT_FALSE(r.contains("candidates"));
  EXPECT_TRUE(r["ports"].is_null());
  EXPECT_EQ(r["public_ip"], "");
  EXPECT_EQ(r["provider"], ShortHost(probe_.URL()));
  // With no address there is nothing to probe, so the probe service must not have been contacted.
  EXPECT_TRUE(probe_.hosts.empty());
}

TEST_F(PublicCheckTest, AGivenTargetIsUsedAsItIsOrRefused) {
  probe_.results = {R"({"de1.probe":[{"time":0.01}]})"};
  // The blanks around the target must be gone from both the record and the host sent to the probe
  // service.
  json r = Check("  203.0.113.5 ", {80, 443});
  EXPECT_EQ(r["public_ip"], "203.0.113.5");
  EXPECT_FALSE(r["detected"].get<bool>());
  EXPECT_FALSE(r.contains("candidates"));
  ASSERT_EQ(r["ports"].size(), 2u);
  EXPECT_EQ(r["ports"][0]["port"], 80);
  EXPECT_EQ(r["ports"][1]["port"], 443);
  // One probe is started per port, in the order given.
  EXPECT_EQ(probe_.hosts, (std::vector<std::string>{"203.0.113.5:80", "203.0.113.5:443"}));
  EXPECT_EQ(probe_.max_nodes, "3");
  for (auto& e : echo_) EXPECT_EQ(e.asked.load(), 0);

  // Each has one of the refused characters inside it, where trimming cannot remove it.
  for (std::string bad : {"example.com/x", "a b", "host?x", "h#1"}) {
    json refused = Check(bad);
    EXPECT_EQ(refused["error"], "target must be an IP address or hostname") << bad;
    EXPECT_EQ(refused["public_ip"], "");
    EXPECT_TRUE(refused["ports"].is_null());
  }
  for (std::string metadata : {"169.254.169.254", "fd00:ec2::254", "fe80::1"}) {
    json refused = Check(metadata);
    EXPECT_EQ(refused["error"], "target must not be a link-local or metadata address") << metadata;
    EXPECT_TRUE(refused["ports"].is_null());
  }
  // Still the two starts from the accepted target, so none of the refused ones was sent out.
  EXPECT_EQ(probe_.hosts.size(), 2u);
}

// The cases trace the verdict. In the first, one of two answering nodes connects, and 1 * 2 > 2 is
// false. In the second, both usable results connect, and 2 * 2 > 2 holds although us1 is
// unparseable. In the third, the only usable result is an error.
TEST_F(PublicCheckTest, PerPortVerdictsFollowTheAnsweredNodes) {
  struct Case {
    std::string name;
    std::vector<std::string> results;
    bool reachable;
    json probes;
  } cases[] = {
      {"one connects, one fails, one never finishes: half is not a majority",
       {R"({"de1.probe":null,"us1.probe":null,"jp1.probe":null})",
        R"({"de1.probe":[{"time":0.042,"address":"x"}],"us1.probe":[{"error":"Connection timed out"}]})"},
       false,
       json::parse(R"j([
         {"node":"de1.probe","location":"Germany, Frankfurt","ok":true,"time_ms":42.0},
         {"node":"jp1.probe","ok":false,"error":"no answer (timed out waiting for the probe)"},
         {"node":"us1.probe","location":"USA, Dallas","ok":false,"error":"Connection timed out"}])j")},
      {"an empty result does not count against the port",
       {R"({"de1.probe":[{"time":0.042}],"us1.probe":[],"jp1.probe":[{"time":0}]})"},
       true,
       json::parse(R"j([
         {"node":"de1.probe","location":"Germany, Frankfurt","ok":true,"time_ms":42.0},
         {"node":"jp1.probe","ok":true},
         {"node":"us1.probe","location":"USA, Dallas","ok":false,"error":"unparseable probe result"}])j")},
      {"an error that is not text is shown as it came",
       {R"({"de1.probe":[{"error":7}],"us1.probe":"garbage"})"},
       false,
       json::parse(R"j([
         {"node":"de1.probe","location":"Germany, Frankfurt","ok":false,"error":"7"},
         {"node":"us1.probe","location":"USA, Dallas","ok":false,"error":"unparseable probe result"}])j")},
  };
  for (const Case& c : cases) {
    // The first case has two polls: the second fills in de1 and us1, while jp1 keeps its null and
    // makes polling run until the window closes. In the second case jp1's time of 0 counts as a
    // success but is left out of the JSON.
    probe_.results = c.results;
    json r = Check("203.0.113.5");
    ASSERT_EQ(r["ports"].size(), 1u) << c.name;
    EXPECT_EQ(r["ports"][0]["reachable"], c.reachable) << c.name;
    EXPECT_EQ(r["ports"][0]["probes"], c.probes) << c.name << "\n" << r.dump();
  }
}

// Covers a refusal with a message, a start without a request id and an answer that is not JSON.
// The last two have no message of their own and share the generic one.
TEST_F(PublicCheckTest, AProbeThatCannotStartIsTheOnlyEntryOfItsPort) {
  const std::string provider = ShortHost(probe_.URL());
  struct Case {
    std::string start;
    std::string error;
  } cases[] = {
      {R"({"ok":0,"error":"invalid host"})", provider + ": invalid host"},
      {R"({"ok":1,"request_id":""})", provider + ": unexpected response"},
      {"not json", provider + ": unexpected response"},
  };
  for (const Case& c : cases) {
    probe_.start = c.start;
    // Two ports show that a failed start on the first does not stop the second from being tried
    // and reported.
    json r = Check("203.0.113.5", {80, 443});
    ASSERT_EQ(r["ports"].size(), 2u);
    for (const json& port : r["ports"]) {
      EXPECT_FALSE(port["reachable"].get<bool>());
      EXPECT_EQ(port["probes"],
                json::array({{{"node", provider}, {"ok", false}, {"error", c.error}}}));
    }
  }
}

// A hanging echo service or probe service costs its request's bound, not the whole check.
TEST_F(PublicCheckTest, HangingServicesAreBounded) {
  echo_[0].Answer("!hang");
  for (std::size_t i = 1; i < 5; ++i) echo_[i].Answer("198.51.100.4");
  probe_.start = "!hang";
  PublicCheckServices s = Services();
  // The echo services are asked at once, so the hanging one costs about 300 ms in total, and the
  // hanging start request about as much again.
  s.RequestTimeout = std::chrono::milliseconds(300);
  json r = json::parse(ToJson(PublicCheck(Context::Background(), s, "", {80})).dump());
  EXPECT_EQ(r["public_ip"], "198.51.100.4");
  // The hanging service is missing from the candidates, and the other four settle the address.
  EXPECT_EQ(r["candidates"].size(), 4u);
  ASSERT_EQ(r["ports"].size(), 1u);
  const std::string error = r["ports"][0]["probes"][0]["error"];
  // Only the start and end of the message are compared, because the host's port and the rest of
  // the query lie between them.
  EXPECT_TRUE(error.starts_with("GET " + probe_.URL() + "/check-tcp?host=198.51.100.4")) << error;
  EXPECT_TRUE(error.ends_with(": timed out")) << error;
}

// A results endpoint that keeps failing ends with every node unanswered at the window's end.
TEST_F(PublicCheckTest, ResultsThatNeverComeLeaveEveryNodeUnanswered) {
  // Without scripted results every poll gets a 404, which is retried until the 400 ms window
  // closes.
  probe_.results = {};
  json r = Check("203.0.113.5");
  EXPECT_FALSE(r["ports"][0]["reachable"].get<bool>());
  // Entries are built from polled results, not from the nodes named at the start. As none arrived,
  // the list stays unset and is written as null.
  EXPECT_TRUE(r["ports"][0]["probes"].is_null());
}

}  // namespace
}  // namespace keldra::gateway::engine
