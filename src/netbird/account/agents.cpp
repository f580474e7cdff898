/*
 * Turns agents' raw status documents into Agent values, carries them as an AgentReport through
 * JSON and back, and derives a change fingerprint, relay addresses and an update version from the
 * results. ParseAgentStatus reads the agent's own layout, while ToJson and ParseAgentReport share
 * a second, smaller layout and must change together. Parsing is lenient below the top level: a
 * member that is absent or of the wrong type becomes an empty value, and only a document that is
 * not a JSON object is an error. No state is shared between calls.
 */
#include "netbird/account/agents.h"

#include <algorithm>
#include <cmath>
#include <regex>
#include <set>

#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "lib/crypto/sha256.h"
#include "lib/httpclient/httpclient.h"
#include "netbird/account/version.h"

namespace keldra::netbird {

namespace {

using OJson = nlohmann::ordered_json;

std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
bool Bool(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
// Returns a reference into j or to a shared empty object, so lookups can be chained without
// checks; the result must not outlive j.
const Json& Obj(const Json& j, const char* key) {
  static const Json kEmpty = Json::object();
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : kEmpty;
}
const Json& List(const Json& j, const char* key) {
  static const Json kEmpty = Json::array();
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? *it : kEmpty;
}

// An address with a prefix length becomes the bare address; anything else stays as it is.
std::string StripPrefix(const std::string& s) {
  auto slash = s.find('/');
  if (slash == std::string::npos) return s;
  std::string_view len = std::string_view(s).substr(slash + 1);
  // Only one to three digits after the slash count as a prefix length, so "/16" is cut while
  // "/1234" or "/eth0" leaves the text whole.
  if (len.empty() || !std::all_of(len.begin(), len.end(), ::isdigit) || len.size() > 3) return s;
  auto ip = BareIP(s);
  return ip.empty() ? s : ip;
}

std::string FirstLabel(const std::string& s) {
  auto dot = s.find('.');
  // A leading dot gives no usable label: "db.mesh" becomes "db", but ".mesh" is returned
  // unchanged.
  return dot != std::string::npos && dot >= 1 ? s.substr(0, dot) : s;
}

// Compares without regard to case. A connected peer whose type is neither relayed nor p2p falls
// through to "disconnected", so the result is one of four words.
std::string PeerConn(const std::string& status, const std::string& type) {
  auto st = strings::ToLower(status), ty = strings::ToLower(type);
  if (st == "idle") return "idle";
  if (st == "connected" && ty == "relayed") return "relayed";
  if (st == "connected" && ty == "p2p") return "p2p";
  return "disconnected";
}

EndpointState Endpoint(const Json& j) {
  return {Str(j, "url"), Bool(j, "connected"), Str(j, "error")};
}

OJson EndpointJson(const EndpointState& e) {
  return {{"url", e.URL}, {"connected", e.Connected}, {"error", e.Error}};
}

OJson RelaysJson(const std::vector<RelayState>& relays) {
  OJson out = OJson::array();
  for (const auto& r : relays)
    out.push_back({{"uri", r.URI}, {"available", r.Available}, {"error", r.Error}});
  return out;
}

std::vector<RelayState> RelaysFrom(const Json& list) {
  std::vector<RelayState> out;
  for (const auto& r : list) {
    if (r.is_object()) out.push_back({Str(r, "uri"), Bool(r, "available"), Str(r, "error")});
  }
  return out;
}

// A missing or malformed time becomes the default TimePoint rather than an error.
TimePoint TimeOf(const Json& j, const char* key) {
  auto t = ParseRFC3339(Str(j, key));
  return t ? *t : TimePoint{};
}

// Reduces a URL to a comparable host: brackets around an IPv6 literal are dropped and letters
// lowered. Text that does not parse gives an empty string, which RelayURIs treats as no host.
std::string HostOf(std::string_view s) {
  auto url = httpclient::ParseURL(strings::Trim(s));
  if (!url) return "";
  std::string host = url->host;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return strings::ToLower(host);
}

}  // namespace

// Leaves Container, Managed, Runtime, HostNetwork and Error at their defaults for the caller to
// set.
Result<Agent> ParseAgentStatus(std::string_view raw, TimePoint checked_at) {
  auto j = Json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Failf("netbird: the status is not a JSON object");
  Agent a;
  a.Version = Str(j, "daemonVersion");
  if (a.Version.empty()) a.Version = Str(j, "cliVersion");
  a.IP = StripPrefix(Str(j, "netbirdIp"));
  a.FQDN = Str(j, "fqdn");
  AgentStatus st;
  st.Management = Endpoint(Obj(j, "management"));
  st.Signal = Endpoint(Obj(j, "signal"));
  st.Relays = RelaysFrom(List(Obj(j, "relays"), "details"));
  for (const auto& d : List(Obj(j, "peers"), "details")) {
    // The cap is applied before the sort, so the peers kept are the first ones in document order,
    // not the first by name.
    if (st.Peers.size() >= kMaxAgentPeers) break;
    if (!d.is_object()) continue;
    AgentPeer p;
    p.FQDN = Str(d, "fqdn");
    p.IP = StripPrefix(Str(d, "netbirdIp"));
    p.Name = FirstLabel(p.FQDN);
    if (p.Name.empty()) p.Name = p.IP;
    p.Conn = PeerConn(Str(d, "status"), Str(d, "connectionType"));
    if (auto it = d.find("latency"); it != d.end() && it->is_number()) {
      double ns = it->get<double>();
      // Nanoseconds become milliseconds with two decimals: 12345678 / 10000 is 1234.5678, rounds
      // to 1235, and gives 12.35. Zero or less leaves the latency unset.
      if (ns > 0) p.LatencyMs = std::round(ns / 10000.0) / 100.0;
    }
    // A relay address is kept only for a peer relayed right now; for another state it would be
    // reported as in use when it is not.
    if (auto relay = Str(d, "relayAddress"); p.Conn == "relayed" && !relay.empty()) p.Relay = relay;
    st.Peers.push_back(std::move(p));
  }
  // Peers of equal name keep their document order. The order matters beyond display, since
  // AgentsFingerprint hashes the list as it stands.
  std::stable_sort(st.Peers.begin(), st.Peers.end(),
                   [](const AgentPeer& x, const AgentPeer& y) { return x.Name < y.Name; });
  st.CheckedAt = checked_at;
  a.Status = std::move(st);
  return a;
}

// Unset optionals are written as null, and host_network appears only when true; ParseAgentReport
// reads its absence as false, so the round trip loses nothing there.
OJson ToJson(const AgentReport& r) {
  OJson agents = OJson::array();
  for (const auto& a : r.Agents) {
    OJson o{{"container", a.Container}, {"managed", a.Managed}, {"runtime", a.Runtime}};
    if (a.HostNetwork) o["host_network"] = true;
    o["version"] = a.Version;
    o["ip"] = a.IP;
    o["fqdn"] = a.FQDN;
    o["error"] = a.Error;
    if (a.Status) {
      const auto& s = *a.Status;
      OJson peers = OJson::array();
      for (const auto& p : s.Peers) {
        OJson po{{"name", p.Name}, {"fqdn", p.FQDN}, {"ip", p.IP}, {"conn", p.Conn}};
        po["latency_ms"] = p.LatencyMs ? OJson(*p.LatencyMs) : OJson(nullptr);
        po["relay"] = p.Relay ? OJson(*p.Relay) : OJson(nullptr);
        peers.push_back(std::move(po));
      }
      o["status"] = {{"management", EndpointJson(s.Management)},
                     {"signal", EndpointJson(s.Signal)},
                     {"relays", RelaysJson(s.Relays)},
                     {"peers", std::move(peers)},
                     {"checked_at", FormatRFC3339(s.CheckedAt)}};
    } else {
      o["status"] = nullptr;
    }
    agents.push_back(std::move(o));
  }
  return {{"at", FormatRFC3339(r.At)}, {"agents", std::move(agents)}};
}

// The reverse of ToJson. Entries that are not objects are skipped, and peers are taken in the
// order and number given, without the cap or sort of ParseAgentStatus.
Result<AgentReport> ParseAgentReport(std::string_view text) {
  auto j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return Failf("netbird: the agent report is not a JSON object");
  AgentReport r;
  r.At = TimeOf(j, "at");
  for (const auto& a : List(j, "agents")) {
    if (!a.is_object()) continue;
    // Positional initialisation: these values must follow the order in which Agent declares its
    // fields, and the same holds for AgentStatus and AgentPeer below.
    Agent out{Str(a, "container"),     Bool(a, "managed"), Str(a, "runtime"),
              Bool(a, "host_network"), Str(a, "version"),  Str(a, "ip"),
              Str(a, "fqdn"),          Str(a, "error"),    std::nullopt};
    // A null status, as ToJson writes for an agent without one, leaves out.Status unset.
    if (auto it = a.find("status"); it != a.end() && it->is_object()) {
      const Json& s = *it;
      AgentStatus st{Endpoint(Obj(s, "management")),
                     Endpoint(Obj(s, "signal")),
                     RelaysFrom(List(s, "relays")),
                     {},
                     TimeOf(s, "checked_at")};
      for (const auto& p : List(s, "peers")) {
        if (!p.is_object()) continue;
        AgentPeer ap{Str(p, "name"), Str(p, "fqdn"), Str(p, "ip"),
                     Str(p, "conn"), std::nullopt,   std::nullopt};
        if (auto l = p.find("latency_ms"); l != p.end() && l->is_number())
          ap.LatencyMs = l->get<double>();
        if (auto rl = p.find("relay"); rl != p.end() && rl->is_string())
          ap.Relay = rl->get<std::string>();
        st.Peers.push_back(std::move(ap));
      }
      out.Status = std::move(st);
    }
    r.Agents.push_back(std::move(out));
  }
  return r;
}

// Hashes a JSON text whose keys keep insertion order, so renaming, adding or reordering a key here
// changes the fingerprint even when the agents have not changed.
std::string AgentsFingerprint(const AgentReport& r) {
  OJson list = OJson::array();
  for (const auto& a : r.Agents) {
    OJson o{{"Container", a.Container},
            {"Runtime", a.Runtime},
            {"Version", a.Version},
            {"IP", a.IP},
            {"Error", a.Error},
            {"Managed", a.Managed},
            {"HostNetwork", a.HostNetwork}};
    bool mgmt = false, signal = false;
    // Null lists mark an agent without a status, so it hashes differently from one whose status
    // has no relays and no peers.
    OJson relays = nullptr, peers = nullptr;
    if (a.Status) {
      mgmt = a.Status->Management.Connected;
      signal = a.Status->Signal.Connected;
      relays = OJson::array();
      for (const auto& rl : a.Status->Relays) {
        relays.push_back({{"URI", rl.URI}, {"Available", rl.Available}, {"Error", rl.Error}});
      }
      peers = OJson::array();
      for (const auto& p : a.Status->Peers) {
        peers.push_back(
            {{"Name", p.Name}, {"IP", p.IP}, {"Conn", p.Conn}, {"Relay", p.Relay.value_or("")}});
      }
    }
    o["Mgmt"] = mgmt;
    o["Signal"] = signal;
    o["Relays"] = std::move(relays);
    o["Peers"] = std::move(peers);
    list.push_back(std::move(o));
  }
  // SHA-256 gives 64 hex digits; the first half is kept.
  return crypto::Sha256Hex(list.dump()).substr(0, 32);
}

std::vector<std::string> RelayURIs(const AgentReport* report,
                                   const std::vector<std::string>& management) {
  if (report == nullptr) return {};
  // Only the first management address is used. If it yields no host, the filter below is off and
  // every agent with a status contributes.
  std::string host = management.empty() ? "" : HostOf(management.front());
  std::set<std::string> out;
  for (const auto& a : report->Agents) {
    if (!a.Status) continue;
    // Hosts alone are compared, so a differing port or scheme still matches.
    if (!host.empty() && HostOf(a.Status->Management.URL) != host) continue;
    for (const auto& r : a.Status->Relays) {
      auto uri = strings::Trim(r.URI);
      if (uri.starts_with("rels://") || uri.starts_with("rel://")) out.emplace(uri);
    }
  }
  return {out.begin(), out.end()};
}

// Both fields empty means nothing was configured or the config could not be read. " v0.70.1 "
// gives Pin "0.70.1", while "latest" gives an empty Pin and Rejected "latest", kept with its
// original spacing.
VersionPin AgentVersionPin(const connectors::Connector* c) {
  if (c == nullptr || c->Config.empty()) return {};
  auto j = Json::parse(c->Config, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  auto it = j.find("agent_version");
  if (it == j.end()) return {};
  if (!it->is_string()) return {};
  std::string written = it->get<std::string>();
  std::string_view v = strings::Trim(written);
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.empty()) return {};
  // Three groups of one to four digits are required, so "0.70" and "0.70.1-rc1" are refused.
  static const std::regex kAccepted(R"(^\d{1,4}\.\d{1,4}\.\d{1,4}$)");
  if (std::regex_match(v.begin(), v.end(), kAccepted)) return {std::string(v), ""};
  return {"", written};
}

// A refused pin has an empty Pin, so it falls through to the next choices just like an absent one.
std::string UpdateTarget(const connectors::Connector* c, const Snapshot* s) {
  if (auto pin = AgentVersionPin(c); !pin.Pin.empty()) return pin.Pin;
  if (s != nullptr) {
    if (auto newest = NewestPeerVersion(s->Peers); !newest.empty()) return newest;
  }
  return std::string(kBuiltInAgentVersion);
}

}  // namespace keldra::netbird
