/*
 * A table of cases fixes which leader address FollowableLeader returns from the JSON body of a
 * refusal, given the peer's URL and a PEM. An empty result means that there is no address to
 * follow.
 */
#include "cluster/raft/control/joiner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keldra::cluster::raft::control {
namespace {

TEST(FollowableLeaderTest, TheTokenFollowsOnlyWhereItMayGo) {
  const std::string pem = "-----BEGIN CERTIFICATE-----";
  struct Case {
    std::string name, refusal, peer, pem, want;
  };
  const std::vector<Case> cases = {
      {"pinned authority, TLS leader", R"({"leader_url":"https://10.0.0.1:8080/"})",
       "https://10.0.0.2:8080", pem, "https://10.0.0.1:8080"},
      {"pinned authority, plain leader", R"({"leader_url":"http://10.0.0.1:8080"})",
       "https://10.0.0.2:8080", pem, ""},
      {"no pin, another machine", R"({"leader_url":"https://10.0.0.1:8080"})",
       "http://127.0.0.1:8081", "", ""},
      {"no pin, the same machine", R"({"leader_url":"http://127.0.0.1:8080"})",
       "http://127.0.0.1:8081", "", "http://127.0.0.1:8080"},
      {"the member itself", R"({"leader_url":"http://127.0.0.1:8081"})", "http://127.0.0.1:8081",
       "", ""},
      {"not a URL", R"({"leader_url":"file:///etc/passwd"})", "http://127.0.0.1:8081", pem, ""},
      {"no leader named", R"({"error":"not the leader"})", "http://127.0.0.1:8081", pem, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FollowableLeader(c.refusal, c.peer, c.pem), c.want) << c.name;
  }
}

}  // namespace
}  // namespace keldra::cluster::raft::control
