/*
 * Turns an agent's status document into an Agent, writes and reads whole reports as JSON, and
 * derives fingerprints, relay addresses and update versions. ParseAgentStatus first reads the
 * document into the Doc types and then reduces it to the records a report holds. A fingerprint is
 * taken of the Print types, a narrower copy of the report, so what those hold decides what counts
 * as a change. AgentsFingerprinter is the one part that keeps changing state between calls,
 * guarded by its mutex.
 */
#include "netbird/monitor/agents.h"

#include <algorithm>
#include <cmath>
#include <regex>
#include <set>

#include "lib/base/strings.h"
#include "lib/crypto/sha256.h"
#include "lib/httpclient/httpclient.h"
#include "lib/record/json.h"
#include "lib/record/lenient.h"
#include "netbird/monitor/version.h"

namespace keldra::netbird {

namespace {

using OJson = nlohmann::ordered_json;

// An agent's "status --json" document, as far as it is read.
struct StatusPeerDoc {
  std::string FQDN, NetbirdIP, Status, ConnectionType, RelayAddress;
  std::optional<double> Latency;  // nanoseconds
};
constexpr auto Fields(record::Of<StatusPeerDoc>) {
  return std::tuple{record::F("fqdn", &StatusPeerDoc::FQDN),
                    record::F("netbirdIp", &StatusPeerDoc::NetbirdIP),
                    record::F("status", &StatusPeerDoc::Status),
                    record::F("connectionType", &StatusPeerDoc::ConnectionType),
                    record::F("relayAddress", &StatusPeerDoc::RelayAddress),
                    record::F("latency", &StatusPeerDoc::Latency)};
}

template <typename T>
struct Details {
  std::vector<T> List;
};
template <typename T>
constexpr auto Fields(record::Of<Details<T>>) {
  return std::tuple{record::F("details", &Details<T>::List)};
}

struct StatusDoc {
  std::string DaemonVersion, CLIVersion, NetbirdIP, FQDN;
  EndpointState Management, Signal;
  Details<RelayState> Relays;
  Details<StatusPeerDoc> Peers;
};
constexpr auto Fields(record::Of<StatusDoc>) {
  return std::tuple{record::F("daemonVersion", &StatusDoc::DaemonVersion),
                    record::F("cliVersion", &StatusDoc::CLIVersion),
                    record::F("netbirdIp", &StatusDoc::NetbirdIP),
                    record::F("fqdn", &StatusDoc::FQDN),
                    record::F("management", &StatusDoc::Management),
                    record::F("signal", &StatusDoc::Signal),
                    record::F("relays", &StatusDoc::Relays),
                    record::F("peers", &StatusDoc::Peers)};
}

// What of an agent its report's fingerprint covers, under the names of the first release's
// fingerprint, so that stored fingerprints stay valid.
struct RelayPrint {
  std::string URI;
  bool Available = false;
  std::string Error;
};
constexpr auto Fields(record::Of<RelayPrint>) {
  return std::tuple{record::F("URI", &RelayPrint::URI),
                    record::F("Available", &RelayPrint::Available),
                    record::F("Error", &RelayPrint::Error)};
}

struct PeerPrint {
  std::string Name, IP, Conn, Relay;
};
constexpr auto Fields(record::Of<PeerPrint>) {
  return std::tuple{record::F("Name", &PeerPrint::Name), record::F("IP", &PeerPrint::IP),
                    record::F("Conn", &PeerPrint::Conn), record::F("Relay", &PeerPrint::Relay)};
}

struct AgentPrint {
  std::string Container, Runtime, Version, IP, Error;
  bool Managed = false, HostNetwork = false;
  bool Mgmt = false, Signal = false;
  std::optional<std::vector<RelayPrint>> Relays;  // none without a status
  std::optional<std::vector<PeerPrint>> Peers;
};
// The order of these fields shapes the digested text too, so moving or adding one changes the
// fingerprints of otherwise equal reports.
constexpr auto Fields(record::Of<AgentPrint>) {
  using P = AgentPrint;
  return std::tuple{record::F("Container", &P::Container),
                    record::F("Runtime", &P::Runtime),
                    record::F("Version", &P::Version),
                    record::F("IP", &P::IP),
                    record::F("Error", &P::Error),
                    record::F("Managed", &P::Managed),
                    record::F("HostNetwork", &P::HostNetwork),
                    record::F("Mgmt", &P::Mgmt),
                    record::F("Signal", &P::Signal),
                    record::F("Relays", &P::Relays),
                    record::F("Peers", &P::Peers)};
}

// An address with a prefix length becomes the bare address; anything else stays as it is.
std::string StripPrefix(const std::string& s) {
  auto slash = s.find('/');
  if (slash == std::string::npos) return s;
  std::string_view len = std::string_view(s).substr(slash + 1);
  // One to three digits after the first slash count as a prefix length: "/16" is dropped, while
  // "/1600" or "/x" leaves the text whole, as does an address that BareIP yields nothing for.
  if (len.empty() || !std::all_of(len.begin(), len.end(), ::isdigit) || len.size() > 3) return s;
  auto ip = BareIP(s);
  return ip.empty() ? s : ip;
}

std::string FirstLabel(const std::string& s) {
  auto dot = s.find('.');
  return dot != std::string::npos && dot >= 1 ? s.substr(0, dot) : s;
}

// Case does not matter. A connected peer whose type is neither relayed nor p2p falls through to
// "disconnected", and so does a status not listed here.
std::string PeerConn(const std::string& status, const std::string& type) {
  auto st = strings::ToLower(status), ty = strings::ToLower(type);
  if (st == "idle") return "idle";
  if (st == "connected" && ty == "relayed") return "relayed";
  if (st == "connected" && ty == "p2p") return "p2p";
  return "disconnected";
}

std::string HostOf(std::string_view s) {
  auto url = httpclient::ParseURL(strings::Trim(s));
  if (!url) return "";
  std::string host = url->host;
  // The brackets a URL puts around an IPv6 host are dropped, so both sides of a comparison in
  // RelayURIs have the same form.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return strings::ToLower(host);
}

}  // namespace

Result<Agent> ParseAgentStatus(std::string_view raw, TimePoint checked_at) {
  auto j = Json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Failf("netbird: the status is not a JSON object");
  auto doc = record::FromLenient<StatusDoc>(j);
  Agent a;
  a.Version = !doc.DaemonVersion.empty() ? doc.DaemonVersion : doc.CLIVersion;
  a.IP = StripPrefix(doc.NetbirdIP);
  a.FQDN = doc.FQDN;
  AgentStatus st;
  st.Management = std::move(doc.Management);
  st.Signal = std::move(doc.Signal);
  st.Relays = std::move(doc.Relays.List);
  for (const auto& d : doc.Peers.List) {
    // The cut comes before the sort, so the first 500 peers in the document's order are kept, not
    // the first 500 by name.
    if (st.Peers.size() >= kMaxAgentPeers) break;
    AgentPeer p;
    p.FQDN = d.FQDN;
    p.IP = StripPrefix(d.NetbirdIP);
    p.Name = FirstLabel(p.FQDN);
    if (p.Name.empty()) p.Name = p.IP;
    p.Conn = PeerConn(d.Status, d.ConnectionType);
    // Nanoseconds become milliseconds with two decimals: 12345678 / 10000 rounds to 1235, and 1235
    // / 100 is 12.35. A latency that is missing or zero leaves LatencyMs empty.
    if (d.Latency && *d.Latency > 0) p.LatencyMs = std::round(*d.Latency / 10000.0) / 100.0;
    if (p.Conn == "relayed" && !d.RelayAddress.empty()) p.Relay = d.RelayAddress;
    st.Peers.push_back(std::move(p));
  }
  // The order reaches the fingerprint, so without the sort the same peers listed in another order
  // would look like a change. Peers with equal names keep the document's order.
  std::stable_sort(st.Peers.begin(), st.Peers.end(),
                   [](const AgentPeer& x, const AgentPeer& y) { return x.Name < y.Name; });
  st.CheckedAt = checked_at;
  a.Status = std::move(st);
  return a;
}

OJson ToJson(const AgentReport& r) { return record::ToJson(r); }

std::string EncodeAgentReport(const AgentReport& r) {
  std::string out;
  record::AppendJson(out, r);
  return out;
}

Result<AgentReport> ParseAgentReport(std::string_view text) {
  auto j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return Failf("netbird: the agent report is not a JSON object");
  return record::FromLenient<AgentReport>(j);
}

namespace {

// The text the fingerprint is taken of.
std::string AgentsPrint(const AgentReport& r) {
  std::vector<AgentPrint> prints;
  for (const auto& a : r.Agents) {
    // Filled by position, in the order of AgentPrint's members. Without a status, Mgmt and Signal
    // stay false. FQDNs are not copied, so a new FQDN alone gives no new fingerprint.
    AgentPrint p{a.Container, a.Runtime, a.Version, a.IP, a.Error, a.Managed, a.HostNetwork};
    if (a.Status) {
      p.Mgmt = a.Status->Management.Connected;
      p.Signal = a.Status->Signal.Connected;
      // Makes the list present even if it ends up empty; it stays unset just for an agent without
      // a status.
      p.Relays.emplace();
      for (const auto& rl : a.Status->Relays) p.Relays->push_back({rl.URI, rl.Available, rl.Error});
      p.Peers.emplace();
      for (const auto& peer : a.Status->Peers) {
        p.Peers->push_back({peer.Name, peer.IP, peer.Conn, peer.Relay.value_or("")});
      }
    }
    prints.push_back(std::move(p));
  }
  std::string text;
  record::Codec<std::vector<AgentPrint>>::Append(text, prints);
  return text;
}

std::string FingerprintOfPrint(std::string_view print) {
  // The first 32 of the 64 hex digits of a SHA-256 digest, which is 128 bits.
  return crypto::Sha256Hex(print).substr(0, 32);
}

}  // namespace

std::string AgentsFingerprint(const AgentReport& r) { return FingerprintOfPrint(AgentsPrint(r)); }

std::string AgentsFingerprinter::Of(const AgentReport& r) {
  std::string print = AgentsPrint(r);
  std::lock_guard lock(mu_);
  // There is room for one print: a different report replaces it, and returning to the earlier one
  // digests again. The whole text is compared, so a remembered fingerprint is never given for
  // another print. An empty fingerprint_ marks the first call.
  if (fingerprint_.empty() || print != print_) {
    fingerprint_ = FingerprintOfPrint(print);
    print_ = std::move(print);
  }
  return fingerprint_;
}

std::vector<std::string> RelayURIs(const AgentReport* report,
                                   const std::vector<std::string>& management) {
  if (report == nullptr) return {};
  // The first management address is the one that counts; an empty list leaves host empty, which
  // switches the filter off.
  std::string host = management.empty() ? "" : HostOf(management.front());
  // The set provides the sorted order and merges relays that several agents share.
  std::set<std::string> out;
  for (const auto& a : report->Agents) {
    if (!a.Status) continue;
    if (!host.empty() && HostOf(a.Status->Management.URL) != host) continue;
    for (const auto& r : a.Status->Relays) {
      auto uri = strings::Trim(r.URI);
      if (uri.starts_with("rels://") || uri.starts_with("rel://")) out.emplace(uri);
    }
  }
  return {out.begin(), out.end()};
}

VersionPin AgentVersionPin(const connectors::registry::Connector* c) {
  if (c == nullptr || c->Config.empty()) return {};
  std::string written =
      record::LenientMember<std::string>(Json::parse(c->Config, nullptr, false), "agent_version");
  std::string_view v = strings::Trim(written);
  // One leading "v" is dropped, so "v0.30.1" is accepted as "0.30.1". "latest" is refused and
  // comes back in Rejected as it was written. A value that is blank or just "v" counts as not
  // configured, and both members stay empty.
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.empty()) return {};
  // Three numbers of up to four digits and two dots make at most 14 characters, which is the
  // length checked before matching.
  static const std::regex kAccepted(R"(^\d{1,4}\.\d{1,4}\.\d{1,4}$)");
  // The pattern's matcher recurses once per character: what cannot match is not handed to it.
  if (v.size() <= 14 && std::regex_match(v.begin(), v.end(), kAccepted)) {
    return {std::string(v), ""};
  }
  return {"", written};
}

std::string UpdateTarget(const connectors::registry::Connector* c, const Snapshot* s) {
  // A refused pin leaves Pin empty, so it falls through to the newest peer version just as a
  // missing one does.
  if (auto pin = AgentVersionPin(c); !pin.Pin.empty()) return pin.Pin;
  if (s != nullptr) {
    if (auto newest = NewestPeerVersion(s->Peers); !newest.empty()) return newest;
  }
  return std::string(kBuiltInAgentVersion);
}

}  // namespace keldra::netbird
