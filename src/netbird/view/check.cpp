/*
 * Checks one machine's mesh peer on demand and answers with JSON. CheckPeer settles the host,
 * claims a rate-limit slot through Take, finds the peer in the mesh page and may refresh the local
 * agent's report. It then runs DialAll on a second thread while Views gathers what other agents
 * report. The slots are shared between calls and guarded by a mutex; the rest of a check's state
 * is local to the call.
 */
#include "netbird/view/check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <thread>

#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "lib/db/database.h"
#include "lib/record/json.h"
#include "lib/record/lenient.h"
#include "netbird/view/answers.h"

namespace keldra::netbird::view {

namespace {

// The order here is the order of the answer, and the size fixes the number of entries DialAll
// returns, refusals included.
constexpr std::array<int, 3> kPorts = {22, 80, 443};

// How one reporting agent sees the checked peer.
struct AgentView {
  // Views fills this struct by position, so the members must keep their order. The same holds for
  // Dial, which DialAll fills that way.
  std::string From;
  std::uint64_t HostID = 0;
  std::string Status;
  std::optional<double> LatencyMs;
  std::optional<std::string> Relay;  // left out unless relayed
  Time ReportedAt{};
};
constexpr auto Fields(record::Of<AgentView>) {
  using V = AgentView;
  return std::tuple{F("from", &V::From),
                    F("host_id", &V::HostID),
                    F("status", &V::Status),
                    F("latency_ms", &V::LatencyMs),
                    F("relay", &V::Relay, record::kOmitEmpty),
                    F("reported_at", &V::ReportedAt)};
}

// One TCP dial of the peer.
struct Dial {
  int Port = 0;
  bool OK = false;
  std::int64_t Ms = 0;
  std::string Error;
};
constexpr auto Fields(record::Of<Dial>) {
  return std::tuple{F("port", &Dial::Port), F("ok", &Dial::OK), F("ms", &Dial::Ms),
                    F("error", &Dial::Error)};
}

struct CheckAnswer {
  ordered_json Peer;  // the mesh page's peer of the machine, or null
  // Starts as an array, so a machine without a peer answers [] and not null.
  ordered_json Views = ordered_json::array();
  ordered_json Dials = ordered_json::array();
  Time CheckedAt{};
  std::string RefreshError;
};
constexpr auto Fields(record::Of<CheckAnswer>) {
  using C = CheckAnswer;
  return std::tuple{F("peer", &C::Peer), F("views", &C::Views), F("dial", &C::Dials),
                    F("checked_at", &C::CheckedAt),
                    F("refresh_error", &C::RefreshError, record::kOmitEmpty)};
}

// Falls back from the host name to the first label of the FQDN, then to "?". Managed wins over a
// container name. Host "db1" with container "nb" gives "db1 (container nb)".
std::string AgentLabel(const std::string& host_name, const Agent& a) {
  std::string base = host_name;
  if (base.empty()) base = FirstLabel(a.FQDN);
  if (base.empty()) base = "?";
  if (a.Managed) return base + " (managed agent)";
  if (!a.Container.empty()) return base + " (container " + a.Container + ")";
  return base + " (host agent)";
}

std::string DialError(const Context& ctx, const Error& err) {
  const std::string& text = err.Message();
  // Tested first, because a dial cut off by its deadline may report any text.
  if (ctx.Done() || text.find("timeout") != std::string::npos ||
      text.find("timed out") != std::string::npos) {
    return "timeout";
  }
  for (const char* known : {"connection refused", "no route to host"}) {
    if (text.find(known) != std::string::npos) return known;
  }
  if (text.find("network is unreachable") != std::string::npos) return "network unreachable";
  return text;
}

// DNS names ignore case and may end in the root dot, so "Web1.Mesh." and "web1.mesh" have to
// compare equal.
std::string NoDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return strings::ToLower(s);
}

}  // namespace

bool PeerChecker::Dialable(const std::string& ip) {
  in_addr v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    std::uint32_t a = ntohl(v4.s_addr);
    // NetBird numbers its peers inside the shared address space 100.64.0.0/10.
    return (a & 0xFFC00000u) == 0x64400000u;
  }
  in6_addr v6{};
  // The mask ignores the lowest bit, so first bytes fc and fd pass while fe80:: fails.
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    // Unique local addresses only: never loopback, link-local, multicast, unspecified or any
    // routable address.
    return (v6.s6_addr[0] & 0xFE) == 0xFC;
  }
  return false;
}

Status PeerChecker::Take(std::uint64_t host, Time now) {
  // Test and entry share one lock, so two simultaneous calls for a host cannot both pass.
  std::lock_guard lock(mu_);
  // After a check at 0 s, a call at 4 s is refused with a wait of 6 s, and one at 10 s passes. A
  // refusal leaves the entry alone, so retrying does not prolong the wait.
  if (auto it = last_.find(host); it != last_.end() && now - it->second < kWindow) {
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kWindow - (now - it->second));
    return Fail(
        Error::Format("checked less than {}s ago", kWindow.count()).WithDetail(RateLimited{wait}));
  }
  // Drops expired entries, which keeps the map to hosts checked within the window.
  std::erase_if(last_, [&](const auto& e) { return now - e.second >= kWindow; });
  last_[host] = now;
  return Ok();
}

Result<ordered_json> PeerChecker::CheckPeer(const Context& ctx, std::uint64_t host,
                                            std::string peer_id) {
  // Done before Take, so that 0 and the local id share one slot.
  if (host == 0) host = deps_.LocalHostID;
  // Looked up before the slot is taken, so an unknown host uses none.
  if (deps_.Hosts) {
    auto row = deps_.Hosts(ctx, host);
    if (!row) {
      if (row.error().Is(db::kErrRecordNotFound)) return Fail(kErrUnknownHost);
      return Fail(row.error());
    }
  }
  if (auto st = Take(host, Now()); !st) return Fail(st.error());
  if (deps_.View == nullptr) return Fail(kErrUnknownHost);
  auto mesh = deps_.View->Mesh(ctx);
  if (!mesh) return Fail(mesh.error());
  std::map<std::uint64_t, std::string> names;
  const ordered_json* machine = nullptr;
  // Runs on after the match, because Views needs the names of the other machines too.
  for (const auto& m : (*mesh)["machines"]) {
    auto id = m["host_id"].get<std::uint64_t>();
    names[id] = m["name"].get<std::string>();
    if (id == host) machine = &m;
  }
  if (machine == nullptr) return Fail(kErrUnknownHost);
  ordered_json peer = (*machine)["peer"];
  // The machine's own peer is not the one asked for, so the rows are searched instead.
  if (!peer.is_null() && !peer_id.empty() && peer["id"] != peer_id) peer = nullptr;
  if (peer.is_null()) {
    for (const auto& row : (*mesh)["peers_on_machines"]) {
      if (row["host_id"].get<std::uint64_t>() != host) continue;
      if (!peer_id.empty() && row["id"] != peer_id) continue;
      // A peer row holds the members of a machine's peer but "managed".
      auto p = record::FromLenient<MeshPeer>(row);
      p.Managed = record::LenientMember<std::string>(row, "where") == "managed";
      peer = record::ToJson(p);
      break;
    }
    // Only a named peer is an error when missing. Without an id the answer carries a null peer and
    // empty lists.
    if (peer.is_null() && !peer_id.empty()) return Fail(kErrUnknownPeer);
  }
  CheckAnswer out{.Peer = peer};
  // Refreshes only if this node has an agent of its own, and before Views reads the reports. A
  // failure is noted in the answer and does not end the check.
  if (deps_.Refresh && deps_.Agents != nullptr) {
    auto own = deps_.Agents->Get(ctx, deps_.LocalHostID, Now());
    if (own && *own && !(*own)->Agents.empty()) {
      auto [rctx, cancel] = WithTimeout(ctx, kRefreshTimeout);
      if (auto st = deps_.Refresh(rctx); !st) out.RefreshError = st.error().Message();
    }
  }
  if (!peer.is_null()) {
    std::string ip = peer.value("ip", "");
    ordered_json dial;
    // The thread writes dial by reference, so dial may be read only after the join.
    std::thread dialer([&] { dial = DialAll(ctx, ip); });
    out.Views = Views(ctx, peer, names);
    dialer.join();
    out.Dials = std::move(dial);
  }
  out.CheckedAt = Now();
  return record::ToJson(out);
}

ordered_json PeerChecker::Views(const Context& ctx, const ordered_json& peer,
                                const std::map<std::uint64_t, std::string>& names) {
  std::string ip = peer.value("ip", "");
  std::string dns = NoDot(peer.value("dns_name", ""));
  std::vector<std::pair<std::pair<std::uint64_t, std::string>, AgentView>> views;
  if (deps_.Agents == nullptr || ip.empty()) return ordered_json::array();
  auto all = deps_.Agents->All(ctx, Now());
  if (!all) return ordered_json::array();
  for (const auto& [host, report] : *all) {
    for (const auto& a : report.Agents) {
      // Skips agents without a status and the checked peer's own agent.
      if (!a.Status || a.IP == ip) continue;
      for (const auto& p : a.Status->Peers) {
        // Either the IP or the name may match. An empty name is ruled out, or it would match
        // entries without an FQDN.
        if (p.IP != ip && (dns.empty() || NoDot(p.FQDN) != dns)) continue;
        auto name = names.find(host);
        std::string from = AgentLabel(name != names.end() ? name->second : "", a);
        Time at = a.Status->CheckedAt != Time{} ? a.Status->CheckedAt : report.At;
        views.push_back({{host, from}, {from, host, p.Conn, p.LatencyMs, p.Relay, at}});
        break;
      }
    }
  }
  // Orders by host id, then label, so the answer does not depend on the order of the reports.
  std::stable_sort(views.begin(), views.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  ordered_json out = ordered_json::array();
  for (auto& [key, v] : views) out.push_back(record::ToJson(v));
  return out;
}

ordered_json PeerChecker::DialAll(const Context& ctx, const std::string& ip) {
  // Each task writes only its own slot, which needs no lock and keeps port order.
  std::array<Dial, kPorts.size()> entries;
  auto fixed = [&](const std::string& why) {
    ordered_json out = ordered_json::array();
    for (int port : kPorts) out.push_back(record::ToJson(Dial{port, false, 0, why}));
    return out;
  };
  in6_addr buf{};
  if (::inet_pton(AF_INET, ip.c_str(), &buf) != 1 && ::inet_pton(AF_INET6, ip.c_str(), &buf) != 1) {
    return fixed("the peer has no mesh IP");
  }
  // The account says where the peer is; only addresses of the mesh itself are dialled, so that
  // a tampered or mistaken account cannot point this node at its own or its neighbours' ports.
  if (!Dialable(ip)) return fixed("the peer's address is outside the mesh range");
  {
    // The jthreads join when this block ends, so entries is complete before it is read below.
    std::vector<std::jthread> tasks;
    for (std::size_t i = 0; i < kPorts.size(); ++i) {
      // i is copied, since the loop changes it while tasks run.
      tasks.emplace_back([&, i] {
        int port = kPorts[i];
        std::string addr = ip.find(':') != std::string::npos
                               ? "[" + ip + "]:" + std::to_string(port)
                               : ip + ":" + std::to_string(port);
        auto [dctx, cancel] = WithTimeout(ctx, kDialTimeout);
        auto start = std::chrono::steady_clock::now();
        Status st = deps_.Dial ? deps_.Dial(dctx, addr) : Fail(Error("no dialer"));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        entries[i] = {port, st.has_value(), static_cast<std::int64_t>(ms),
                      st ? std::string() : DialError(dctx, st.error())};
      });
    }
  }
  ordered_json out = ordered_json::array();
  for (const auto& e : entries) out.push_back(record::ToJson(e));
  return out;
}

}  // namespace keldra::netbird::view
