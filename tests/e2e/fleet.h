// The fleet fixture: keldra servers that are machines of their own — each in its own network
// namespace, with its own MAC address, IPv4 address and host name — on one bridge, with TLS on as
// a fresh install has it, and formed into a cluster through the setup endpoints as an
// administrator would. Tests that need distinct addresses (node-to-node HTTPS, joins from
// another machine, re-addressing) build one; where namespaces cannot be made, they skip.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace keldra::e2e {

class Fleet {
 public:
  // Every server listens on this port on its own address.
  static constexpr int kPort = 8080;
  static constexpr const char* kAdminEmail = "admin@example.com";
  static constexpr const char* kAdminPassword = "adminpass1";

  struct Machine {
    std::string name;   // host name, and the node id it joins as
    std::string netns;  // network namespace
    std::string ip;     // its first IPv4 address on the fleet's bridge
    std::string mac;
    std::unique_ptr<testing::TempDir> dir;  // data directory, with its own etc/ below
    std::unique_ptr<testing::Process> proc;

    std::string URL() const { return "https://" + ip + ":" + std::to_string(kPort); }
    bool Running() const { return proc != nullptr; }
  };

  // Why no fleet can be made on this machine (not root, no ip or unshare, namespaces refused);
  // empty when one can.
  static std::string Unavailable();

  // The namespaces, the bridge and the machines' identities; no server runs yet.
  explicit Fleet(std::size_t machines, std::string prefix = "m");
  // Stops every server and removes the namespaces and the bridge.
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  std::size_t size() const { return machines_.size(); }
  Machine& operator[](std::size_t i) { return machines_.at(i); }

  // Starts machine i's server (again, with its data, after Kill) with these variables on top of
  // the fleet's; waits until it answers.
  void Start(std::size_t i, const std::map<std::string, std::string>& env = {});
  // Ends machine i's server at once, as a power cut would.
  void Kill(std::size_t i);
  // A new IPv4 address on machine i's interface (as DHCP would hand it out); its text.
  std::string AddAddress(std::size_t i);
  void RemoveAddress(std::size_t i, const std::string& ip);
  // The test's own machine's address on the bridge, where every machine reaches it.
  std::string HostIP() const { return subnet_ + "1"; }
  // Machine i sends what it has for `cidr` (a network behind the test's own machine, such as a
  // Docker network without its NAT) to the test's machine on the bridge, which routes it on.
  void RouteThroughHost(std::size_t i, const std::string& cidr);

  // A browser on the test's own machine that reaches machine i over the bridge (plain HTTP on
  // the shared port), signed in as the administrator once the accounts exist there. The session
  // is kept and handed out again while the machine takes it: a test that signed in anew for each
  // look would meet the sign-in limiter, as a person never does.
  Browser BrowserFor(std::size_t i) const;
  Browser SignedIn(std::size_t i) const;

  // Machine `first` gets the first administrator and starts a cluster; every other listed
  // machine joins it through its own setup endpoint with a token issued on `first`, given the
  // https URL and the whole token the administration page shows. Fails the test on any refusal.
  void FormCluster(const std::vector<std::size_t>& members);
  // Machine i joins the cluster of machine `first`, whose administrator exists, the same way.
  void JoinCluster(std::size_t first, std::size_t i);
  // One join of machine i through its setup endpoint: the reply.
  Reply JoinThroughSetup(std::size_t i, const std::string& peer_url, const std::string& token);
  // A join token issued by machine i's administrator: the whole reply.
  nlohmann::json IssueToken(std::size_t i);

  // The host id machine `of` has on machine `on` (0 while unknown there).
  std::uint64_t HostIDOn(std::size_t on, std::size_t of) const;
  // True once machine `on`'s live stream carries a sample collected by machine `of`.
  bool StreamCarries(std::size_t on, std::size_t of, std::chrono::seconds limit) const;

  // Standard error of every server so far, for failure messages.
  std::string Logs() const;

 private:
  void Sh(const std::string& command) const;

  std::string prefix_;
  std::string bridge_;
  std::string subnet_;  // "10.a.b."
  int next_host_ = 10;
  std::vector<Machine> machines_;
  mutable std::mutex sessions_mu_;
  // By the address the session was made at: a machine that moved is signed in at its new one.
  mutable std::map<std::string, Browser> sessions_;
};

// The answer's body as a JSON object; an empty object when it is none (no answer while a node
// restarts), so that polling checks read it without throwing.
nlohmann::json Object(const Reply& r);

// True once the live stream of the server at ipv4:port, read as `viewer` (signed in there),
// carries a sample collected by the host with this id there (0: a sample of its own).
bool StreamCarriesHost(const Browser& viewer, const std::string& ipv4, int port,
                       std::uint64_t host_id, std::chrono::seconds limit);

// Polls until the check passes or the time is up.
bool Within(std::chrono::seconds limit, const std::function<bool()>& check);

}  // namespace keldra::e2e
