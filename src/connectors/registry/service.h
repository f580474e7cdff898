#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "cluster/hosts/repository.h"
#include "connectors/registry/cipher.h"
#include "connectors/registry/detector.h"
#include "connectors/registry/entities.h"
#include "connectors/registry/netbird.h"
#include "connectors/registry/repository.h"
#include "connectors/registry/settings.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/log/logger.h"

namespace keldra::connectors::registry {

// A pin longer than the column holds, or with characters no node id has.
inline const Sentinel kErrInvalidPollerNode{"poller_node must be at most 64 characters"};

// Credentials belong in the API token; a URL's user name or password would be sent to the
// remote system besides the token and written wherever the endpoint is shown.
inline const Sentinel kErrUserInfoInEndpoint{
    "proxmox: invalid endpoint: a user name or password in the URL is not allowed (use the API "
    "token)"};

// The release gate refused a pin: nodes of an older release would skip it. The replicator's
// RequireRelease answers an error that wraps this.
inline const Sentinel kErrMixedVersions{"mixed versions"};

// Body of the hypervisor form.
struct ConnectRequest {
  std::string Endpoint;
  std::string TokenID;
  std::string Secret;
  bool SkipTLSVerify = false;
};

// Contacts a remote system with a credential and names it. A refused credential is an error that
// wraps kErrAuthFailed.
class Prober {
 public:
  virtual ~Prober() = default;
  virtual Result<ProbeResult> Probe(const Context& ctx, std::string_view endpoint,
                                    std::string_view token_id, std::string_view secret,
                                    bool skip_tls_verify) = 0;
};

// Checks a photo service key before it is saved. A refused key is an error that wraps
// kErrAuthFailed.
class KeyProber {
 public:
  virtual ~KeyProber() = default;
  virtual Status ProbeKey(const Context& ctx, std::string_view key) = 0;
};

// Body of the wallpaper photo form; both members may be empty.
struct PexelsRequest {
  std::string APIKey;
  std::string Query;
};

// The one photo connector's fingerprint, the search it makes when none is set, and the address
// stored with it (the wallpaper service reads its own base address from the configuration).
inline constexpr std::string_view kFingerprintPexels = "pexels";
inline constexpr std::string_view kDefaultPhotoQuery = "abstract dark technology";
inline constexpr std::string_view kPexelsEndpoint = "https://api.pexels.com";

// The photo settings saved for the first time need a key.
inline const Sentinel kErrKeyRequired{"an API key is required for the first setup"};

// The cluster layer's writes of connector rows. While it is on, a row travels as a replicated
// command and every node writes it when applying it; otherwise the service writes its own table.
class RaftReplicator {
 public:
  virtual ~RaftReplicator() = default;
  virtual bool Enabled() const = 0;
  virtual Status SubmitConnectorUpsert(const Context& ctx, const Connector& c) = 0;
  virtual Status SubmitConnectorDelete(const Context& ctx, std::string_view type,
                                       std::string_view fingerprint, bool remove_hosts) = 0;
  // Refuses (with the mixed-versions error) while nodes of an older release remain.
  virtual Status RequireRelease(const Context&) { return Ok(); }
};

struct ServiceOptions {
  Detector* detector = nullptr;        // no environment hints when null
  Prober* pbs_prober = nullptr;        // backup servers refused when null
  KeyProber* pexels_prober = nullptr;  // photo keys refused when null
  RaftReplicator* raft = nullptr;      // local writes only when null
  AutoConnectSettings auto_connect;    // nothing attached when its URL is empty
  // The auto-connect waits attempt² of these between its attempts.
  std::chrono::nanoseconds retry_unit = std::chrono::seconds(1);
};

struct ListResult {
  std::vector<DiscoveredHint> Discovered;
  std::vector<Connector> Configured;
};

// What the NetBird watch, built after the connectors, hands them: the prober that checks a
// NetBird account before it is saved, and the trigger that wakes the pollers.
class NetBirdHooks {
 public:
  virtual ~NetBirdHooks() = default;
  virtual void SetNetBirdProber(NetBirdProber* prober) = 0;
  virtual void SetSyncTrigger(std::function<void()> trigger) = 0;
};

// What administrators ask of connectors. Safe for concurrent use; enable and pin are
// read-modify-write of the whole row, and of two concurrent changes the later wins.
class Service : public NetBirdHooks {
 public:
  Service(log::Logger logger, Repository& repo, cluster::hosts::Repository& host_repo,
          const Cipher& cipher, Prober& proxmox_prober, ServiceOptions options = {});

  Result<Preview> TestProxmox(const Context& ctx, const ConnectRequest& req);
  Result<Connector> CreateProxmox(const Context& ctx, const ConnectRequest& req);
  // One NetBird account: saving the same account again updates its row; another account is
  // refused with kErrAlreadyConfigured.
  Result<NetBirdPreview> TestNetBird(const Context& ctx, const NetBirdRequest& req);
  Result<NetBirdCreated> CreateNetBird(const Context& ctx, const NetBirdRequest& req);
  void SetNetBirdProber(NetBirdProber* prober) override;
  // A backup server's preview matches no hosts.
  Result<Preview> TestPBS(const Context& ctx, const ConnectRequest& req);
  Result<Connector> CreatePBS(const Context& ctx, const ConnectRequest& req);
  // Saves the wallpaper photo key (checked first) and search query; an empty key keeps the
  // stored one.
  Result<Connector> SavePexels(const Context& ctx, const PexelsRequest& req);
  // An id without a row is the database layer's "record not found".
  Status Delete(const Context& ctx, std::uint64_t id, bool remove_hosts);
  Result<ListResult> List(const Context& ctx);
  Result<Connector> SetEnabled(const Context& ctx, std::uint64_t id, bool enabled);
  Result<Connector> SetPollerNode(const Context& ctx, std::uint64_t id, std::string_view node);
  void SetPollerInfo(std::function<PollerView()> info);
  void SetSyncTrigger(std::function<void()> trigger) override;
  // Wakes the pollers; never blocks.
  void TriggerSync();
  // Attaches the configured hypervisor once, retrying while it is unreachable; returns when done
  // or when ctx ends.
  void BootstrapProxmoxFromEnv(const Context& ctx);

 private:
  Result<ProbeResult> ProbeProxmox(const Context& ctx, const ConnectRequest& req);
  Result<ProbeResult> ProbeWith(const Context& ctx, Prober& prober, std::string_view word,
                                const ConnectRequest& req);
  Result<Connector> CreateFromProbe(const Context& ctx, const ConnectRequest& req,
                                    const ProbeResult& probe, std::string_view type = kTypeProxmox);
  Status Persist(const Context& ctx, const Connector& c);
  bool ClusterOn() const { return raft_ != nullptr && raft_->Enabled(); }

  log::Logger logger_;
  Repository& repo_;
  cluster::hosts::Repository& host_repo_;
  const Cipher& cipher_;
  Prober& proxmox_prober_;
  Detector* const detector_;
  Prober* const pbs_prober_;
  KeyProber* const pexels_prober_;
  RaftReplicator* const raft_;
  AutoConnectSettings auto_connect_;
  std::chrono::nanoseconds retry_unit_;

  std::mutex mu_;
  std::function<void()> sync_trigger_;
  std::function<PollerView()> poller_info_;
  NetBirdProber* netbird_prober_ = nullptr;
};

// The endpoint as stored: surrounding blanks and every trailing "/" removed.
std::string NormalizeEndpoint(std::string_view endpoint);
// Whether the URL carries a user name or password.
bool HasUserInfo(std::string_view endpoint);
// Whether the URL's host is a loopback name or address (where plain http leaks nothing).
bool IsLoopbackEndpoint(std::string_view endpoint);

}  // namespace keldra::connectors::registry
