/*
 * Pins the exact text a shell user reads after a join and the Accept headers that select it. The
 * first test feeds status and body pairs straight to JoinAnswerText, the second builds bare
 * requests for WantsTextAnswer; neither needs a server. Since whole strings are compared, a change
 * of wording, spacing or the closing line break fails here.
 */
#include "cluster/raft/control/join_answer.h"

#include <gtest/gtest.h>

namespace keldra::cluster::raft::control {
namespace {

TEST(JoinAnswerTest, TheShellLinePrintsSentencesNotJSON) {
  struct Case {
    std::string name;
    int status;
    std::string body, want;
  };
  // The rows cover each road through JoinAnswerText: a 2xx body with data, with and without a url;
  // an error alone; an error with a plain or a JSON detail; and a body that does not parse, which
  // is only trimmed. In the detail row "port 7000 is in use" and "bind: address already in use"
  // each gain a capital and a full stop, then are joined by one space.
  const std::vector<Case> cases = {
      {"joined", 200,
       R"({"data":{"message":"Join accepted.","cluster_id":"c1","node_id":"b",)"
       R"("url":"https://10.0.0.2:8080","peer_response":{"ok":true}}})",
       "This machine joined cluster c1 as node b. Sign in at https://10.0.0.2:8080 with an "
       "account of the cluster.\n"},
      {"joined, no address of its own", 200, R"({"data":{"cluster_id":"c1","node_id":"b"}})",
       "This machine joined cluster c1 as node b. Sign in on any node of the cluster with an "
       "account of the cluster.\n"},
      {"refused in lower case", 502,
       R"({"code":"peer_rejected","error":"the cluster node refused the join (HTTP 401): check )"
       R"(the join token and that it is still valid"})",
       "The cluster node refused the join (HTTP 401): check the join token and that it is still "
       "valid.\n"},
      {"refused, already a sentence", 403,
       R"({"code":"forbidden","error":"Setup has already been completed; join is not allowed."})",
       "Setup has already been completed; join is not allowed.\n"},
      {"the cause in a detail", 409,
       R"({"code":"raft_activation_failed","error":"port 7000 is in use",)"
       R"("detail":"bind: address already in use"})",
       "Port 7000 is in use. Bind: address already in use.\n"},
      {"another server's JSON in the detail", 502,
       R"({"error":"peer returned 401 Unauthorized","detail":"{\"error\":\"unknown join token\"}"})",
       "Peer returned 401 Unauthorized. Unknown join token.\n"},
      {"not JSON at all", 502, "  Bad Gateway\n", "Bad Gateway\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JoinAnswerText(c.status, c.body), c.want);
  }
}

TEST(JoinAnswerTest, OnlyARequestForTextGetsText) {
  struct Case {
    std::string accept;
    bool text;
  };
  // Matching ignores case and parameters, so "Text/Plain; charset=utf-8" counts. Naming JSON
  // anywhere wins over text, whatever the order, and a bare wildcard keeps the JSON answer.
  for (const Case& c : std::vector<Case>{{"", false},
                                         {"*/*", false},
                                         {"text/plain", true},
                                         {"Text/Plain; charset=utf-8", true},
                                         {"application/json, text/plain, */*", false}}) {
    SCOPED_TRACE(c.accept);
    http::Request req;
    // The empty row leaves the header unset, so it tests a request without Accept rather than one
    // with an empty value.
    if (!c.accept.empty()) req.headers.Set("Accept", c.accept);
    EXPECT_EQ(WantsTextAnswer(req), c.text);
  }
}

}  // namespace
}  // namespace keldra::cluster::raft::control
