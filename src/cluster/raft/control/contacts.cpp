// Which members answer: the leader judges it from its contact with each of them, and a follower
// that shows the cluster asks the leader.
#include "cluster/raft/control/contacts.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/httputil/respond.h"
#include "cluster/raft/control/addr.h"
#include "cluster/raft/control/handler.h"
#include "cluster/raft/control/member_check.h"
#include "lib/base/strings.h"

namespace keldra::cluster::raft::control {

using namespace std::chrono_literals;
using api::httputil::RequestContext;
using api::httputil::WriteError;
using api::httputil::WriteJSON;
using json = nlohmann::ordered_json;

namespace {

// A status page waits this long for the leader's answer; without one it shows no contacts.
constexpr std::chrono::milliseconds kContactsBudget = 2s;
// The leader is asked at most this often; pages and scripts that poll the status share answers.
constexpr auto kContactsFresh = 1s;
// ClusterContacts cuts a longer body to this many bytes instead of refusing it, and both the
// signature check and the parser then see the cut text.
constexpr std::size_t kMaxContactsBody = 4096;

}  // namespace

Result<httpclient::Response> SignedPost(const Context& ctx, const std::string& base_url,
                                        std::string_view path, const std::string& secret,
                                        const std::string& cluster_id, const std::string& body,
                                        SignedRoute route, std::chrono::milliseconds budget,
                                        const httpclient::TrustSource& trust) {
  // The headers are computed from the same path, cluster id and body that are sent, so changing
  // one of them means signing again.
  httpclient::Request request{.method = "POST",
                              .url = TrimSlashes(base_url) + std::string(path),
                              .headers = SignedHeaders(secret, path, cluster_id, body,
                                                       std::chrono::system_clock::now(), route),
                              .body = body,
                              .timeout = Bounded(ctx, budget)};
  httpclient::ApplyTrust(request, trust);
  return httpclient::Do(request);
}

Result<LeaderView> FetchLeaderView(const Context& ctx, const std::string& url,
                                   const std::string& secret, const std::string& cluster_id,
                                   SignedRoute route, const httpclient::TrustSource& trust) {
  // ClusterContacts compares this id with its own and answers 403 when they differ.
  const std::string body = json{{"cluster_id", cluster_id}}.dump();
  auto reply = SignedPost(ctx, url, kClusterContactsPath, secret, cluster_id, body, route,
                          kContactsBudget, trust);
  if (!reply) return Fail(reply.error());
  // Parsing without exceptions turns a body that is not JSON into a discarded value, which is no
  // object, so an error page still reaches the status check below.
  const json answer = json::parse(reply->body, nullptr, false);
  if (reply->status != 200) {
    // At most 256 bytes of the body go into the error text.
    const std::string said = fmt::format(
        "status {} {}", reply->status, strings::Trim(std::string_view(reply->body).substr(0, 256)));
    // The status alone is not enough: ClusterContacts also answers 403 for a different cluster.
    // The code marks the refusal sent by RefuseSigned, and only that one is wrapped so that
    // callers can recognise kErrNotAMember.
    if (reply->status == 403 && answer.is_object() && answer.value("code", "") == kCodeNotAMember) {
      return Fail(WrapAs(kErrNotAMember, said, Error(said)));
    }
    return Fail(Error(said));
  }
  // For an answer that is no object, end() stands for "not found", so both cases end in the same
  // error.
  auto list = answer.is_object() ? answer.find("contacts") : answer.end();
  if (list == answer.end() || !list->is_array()) return Failf("the answer lists no contacts");
  LeaderView view;
  if (auto id = answer.find("leader_id"); id != answer.end() && id->is_string()) {
    view.LeaderID = id->get<std::string>();
  }
  // An entry that cannot be read is left out; the rest of the list still counts.
  for (const json& item : *list) {
    if (auto c = ContactFromJson(item)) view.Contacts.push_back(std::move(*c));
  }
  if (auto members = answer.find("members"); members != answer.end() && members->is_array()) {
    for (const json& m : *members) {
      // The null default makes one test cover both a missing id and one that is not a string.
      if (!m.is_object() || !m.value("id", json()).is_string()) continue;
      view.Members.push_back({m.value("id", ""), m.value("addr", ""), m.value("suffrage", "")});
    }
  }
  return view;
}

Result<std::vector<Contact>> FetchContacts(const Context& ctx, const std::string& leader_url,
                                           const std::string& secret, const std::string& cluster_id,
                                           SignedRoute route,
                                           const httpclient::TrustSource& trust) {
  auto view = FetchLeaderView(ctx, leader_url, secret, cluster_id, route, trust);
  if (!view) return Fail(view.error());
  return std::move(view->Contacts);
}

// The checks run in order: layer enabled, signature, cluster, leadership. Only a request that
// passes them all gets the member lists.
void Handler::ClusterContacts(http::Request& req, http::Response& res) {
  if (!Enabled()) return RefuseDisabled(res);
  const std::string_view body = std::string_view(req.body).substr(0, kMaxContactsBody);
  if (auto [status, message] = verifier_->Check(req, kClusterContactsPath, body, false);
      status != 0) {
    return RefuseSigned(res, status, message);
  }
  const json payload = json::parse(body, nullptr, false);
  // One snapshot serves the cluster check, the leadership check and the answer, so the three agree
  // with each other.
  const RaftStatus st = deps_.svc->Status();
  if (!payload.is_object() || payload.value("cluster_id", "") != st.ClusterID) {
    return WriteError(res, 403, "contacts: different cluster");
  }
  if (strings::ToLower(st.State) != "leader")
    return WriteError(res, 409, "contacts: not the leader");
  json contacts = json::array();
  for (const Contact& c : st.Contacts) contacts.push_back(ToJson(c));
  // The membership as this leader holds it: a member that moved reads back where it is listed.
  json members = json::array();
  // FetchLeaderView reads these same keys on the other side; rename them in both places.
  for (const Peer& p : st.Peers) {
    members.push_back({{"id", p.ID}, {"addr", p.Addr}, {"suffrage", p.Suffrage}});
  }
  WriteJSON(res, 200,
            {{"leader_id", st.NodeID},
             {"contacts", std::move(contacts)},
             {"members", std::move(members)}});
}

// A leader returns its own contacts. A follower holds contacts_mu_ during the fetch, so callers
// arriving meanwhile wait, then reuse the answer if it is still fresh.
std::vector<Contact> Handler::LeaderContacts(const Context& ctx, const RaftStatus& st) {
  if (strings::ToLower(st.State) == "leader") return st.Contacts;
  std::lock_guard lock(contacts_mu_);
  const auto now = std::chrono::steady_clock::now();
  // An answer asked for 0.4 seconds ago is reused, one from 1.2 seconds ago is not, and a change
  // of leader asks again at once. The steady clock keeps this right when the system time is set.
  if (contacts_leader_ == st.LeaderID && now - contacts_at_ < kContactsFresh) {
    return contacts_;
  }
  // Leader and time are recorded and the old list dropped before the fetch, so a quick failure is
  // remembered too: polls within that second get the empty list without asking again.
  contacts_leader_ = st.LeaderID;
  contacts_at_ = now;
  contacts_.clear();
  const std::string url = LeaderURL(ctx, st);
  if (url.empty()) return contacts_;
  const std::string to = BoundTo(ctx, st.ClusterID, st.LeaderID);
  // The route below holds only a raw pointer to this key, so the shared pointer must stay in scope
  // until the fetch returns.
  const auto key = OwnKey();
  // BoundTo gives an empty string unless the leader advertises the capability for requests bound
  // to a node; such a leader gets a request without sender, receiver or key.
  const SignedRoute route =
      to.empty() ? SignedRoute{} : SignedRoute{.from = st.NodeID, .to = to, .key = key.get()};
  auto fetched = FetchContacts(ctx, url, ForwardSecret(), st.ClusterID, route, deps_.trust);
  if (!fetched) {
    deps_.logger.Debug("raft: the leader did not say which members answer it",
                       {{"leader", st.LeaderID}, {"error", fetched.error()}});
    return contacts_;
  }
  contacts_ = std::move(*fetched);
  return contacts_;
}

}  // namespace keldra::cluster::raft::control
