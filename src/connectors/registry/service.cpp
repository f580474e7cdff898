#include "connectors/registry/service.h"

#include <set>

#include <nlohmann/json.hpp>

#include "lib/base/strings.h"
#include "lib/httpclient/httpclient.h"

namespace keldra::connectors::registry {

std::string NormalizeEndpoint(std::string_view endpoint) {
  std::string_view e = strings::Trim(endpoint);
  while (e.ends_with('/')) e.remove_suffix(1);
  return std::string(e);
}

bool HasUserInfo(std::string_view endpoint) {
  auto url = httpclient::ParseURL(NormalizeEndpoint(endpoint));
  return url && (!url->user.empty() || !url->password.empty());
}

bool IsLoopbackEndpoint(std::string_view endpoint) {
  auto url = httpclient::ParseURL(NormalizeEndpoint(endpoint));
  if (!url) return false;
  std::string host = strings::ToLower(url->host);
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

Service::Service(log::Logger logger, Repository& repo, cluster::hosts::Repository& host_repo,
                 const Cipher& cipher, Prober& proxmox_prober, ServiceOptions options)
    : logger_(std::move(logger)),
      repo_(repo),
      host_repo_(host_repo),
      cipher_(cipher),
      proxmox_prober_(proxmox_prober),
      detector_(options.detector),
      pbs_prober_(options.pbs_prober),
      pexels_prober_(options.pexels_prober),
      raft_(options.raft),
      auto_connect_(std::move(options.auto_connect)),
      retry_unit_(options.retry_unit) {}

Result<ProbeResult> Service::ProbeProxmox(const Context& ctx, const ConnectRequest& req) {
  return ProbeWith(ctx, proxmox_prober_, "proxmox", req);
}

Result<ProbeResult> Service::ProbeWith(const Context& ctx, Prober& prober, std::string_view word,
                                       const ConnectRequest& req) {
  std::string endpoint = NormalizeEndpoint(req.Endpoint);
  std::string token_id(strings::Trim(req.TokenID));
  // Checked before anything logs the endpoint: a password in it would land in the log.
  if (HasUserInfo(endpoint)) return Fail(kErrUserInfoInEndpoint);
  if (auto url = httpclient::ParseURL(endpoint);
      url && url->scheme == "http" && !IsLoopbackEndpoint(endpoint)) {
    logger_.Warn(
        std::string(word) + ": the API token travels unencrypted over plain http; use https",
        {{"endpoint", endpoint}});
  }
  auto probe = prober.Probe(ctx, endpoint, token_id, req.Secret, req.SkipTLSVerify);
  if (!probe) return Fail(probe.error());
  if (probe->Fingerprint.empty()) return Failf("{} probe returned no fingerprint", word);
  return probe;
}

Result<Preview> Service::TestPBS(const Context& ctx, const ConnectRequest& req) {
  if (pbs_prober_ == nullptr) return Failf("pbs: backup servers are not supported here");
  auto probe = ProbeWith(ctx, *pbs_prober_, "pbs", req);
  if (!probe) return Fail(probe.error());
  return Preview{.Probe = std::move(*probe), .MatchedHosts = 0};
}

Result<Connector> Service::CreatePBS(const Context& ctx, const ConnectRequest& req) {
  if (pbs_prober_ == nullptr) return Failf("pbs: backup servers are not supported here");
  auto probe = ProbeWith(ctx, *pbs_prober_, "pbs", req);
  if (!probe) return Fail(probe.error());
  return CreateFromProbe(ctx, req, *probe, kTypePBS);
}

Result<Preview> Service::TestProxmox(const Context& ctx, const ConnectRequest& req) {
  auto probe = ProbeProxmox(ctx, req);
  if (!probe) return Fail(probe.error());
  std::set<cluster::hosts::HostID> matched;
  for (const auto& mac : probe->GuestMACs) {
    if (mac.empty()) continue;
    if (auto h = host_repo_.GetHostByMacAddress(ctx, strings::ToLower(mac))) matched.insert(h->ID);
  }
  for (const auto& uuid : probe->GuestUUIDs) {
    if (uuid.empty()) continue;
    if (auto h = host_repo_.GetHostByHardwareUUID(ctx, uuid)) matched.insert(h->ID);
  }
  return Preview{.Probe = std::move(*probe),
                 .MatchedHosts = static_cast<std::int64_t>(matched.size())};
}

Result<Connector> Service::CreateFromProbe(const Context& ctx, const ConnectRequest& req,
                                           const ProbeResult& probe, std::string_view type) {
  auto sealed = cipher_.Encrypt(req.Secret);
  if (!sealed) return Fail(sealed.error());
  Connector row{.Type = std::string(type),
                .Endpoint = NormalizeEndpoint(req.Endpoint),
                .TokenID = std::string(strings::Trim(req.TokenID)),
                .SecretEnc = std::move(*sealed),
                .SkipTLSVerify = req.SkipTLSVerify,
                .Fingerprint = probe.Fingerprint,
                .Enabled = true};
  if (auto st = Persist(ctx, row); !st) return Fail(st.error());
  TriggerSync();
  return repo_.GetByFingerprint(ctx, row.Fingerprint);
}

Result<Connector> Service::CreateProxmox(const Context& ctx, const ConnectRequest& req) {
  auto probe = ProbeProxmox(ctx, req);
  if (!probe) return Fail(probe.error());
  return CreateFromProbe(ctx, req, *probe);
}

Result<Connector> Service::SavePexels(const Context& ctx, const PexelsRequest& req) {
  std::string key(strings::Trim(req.APIKey));
  std::string query(strings::Trim(req.Query));
  std::string sealed;
  if (!key.empty()) {
    if (pexels_prober_ == nullptr) return Failf("pexels: photo keys are not supported here");
    if (auto st = pexels_prober_->ProbeKey(ctx, key); !st) return Fail(st.error());
    auto s = cipher_.Encrypt(key);
    if (!s) return Fail(s.error());
    sealed = std::move(*s);
  } else {
    auto stored = repo_.GetByFingerprint(ctx, kFingerprintPexels);
    if (!stored) return Fail(kErrKeyRequired);
    sealed = stored->SecretEnc;
  }
  nlohmann::json config{{"query", query.empty() ? std::string(kDefaultPhotoQuery) : query}};
  Connector row{.Type = std::string(kTypePexels),
                .Endpoint = std::string(kPexelsEndpoint),
                .SecretEnc = std::move(sealed),
                .Fingerprint = std::string(kFingerprintPexels),
                .Config = config.dump(),
                .Enabled = true};
  if (auto st = Persist(ctx, row); !st) return Fail(st.error());
  return repo_.GetByFingerprint(ctx, kFingerprintPexels);
}

Status Service::Persist(const Context& ctx, const Connector& c) {
  if (ClusterOn()) return raft_->SubmitConnectorUpsert(ctx, c);
  return repo_.Upsert(ctx, c);
}

Status Service::Delete(const Context& ctx, std::uint64_t id, bool remove_hosts) {
  auto row = repo_.GetByID(ctx, id);
  if (!row) return Fail(row.error());
  if (ClusterOn())
    return raft_->SubmitConnectorDelete(ctx, row->Type, row->Fingerprint, remove_hosts);
  if (auto st = repo_.DeleteByFingerprint(ctx, row->Fingerprint); !st) return st;
  return host_repo_.UnlinkConnectorHosts(ctx, row->Type + ":" + row->Fingerprint + "/",
                                         remove_hosts);
}

Result<ListResult> Service::List(const Context& ctx) {
  auto rows = repo_.List(ctx);
  if (!rows) return Fail(rows.error());
  std::set<std::string> types;
  for (const auto& r : *rows) types.insert(r.Type);
  ListResult out;
  if (detector_ != nullptr) {
    for (auto& hint : detector_->Detect()) {
      if (!types.contains(hint.Type)) out.Discovered.push_back(std::move(hint));
    }
  }
  std::function<PollerView()> info;
  {
    std::lock_guard lock(mu_);
    info = poller_info_;
  }
  if (info) {
    PollerView view = info();
    for (auto& r : *rows) {
      r.PolledBy = PollerOf(view, r);
      r.Status = ShownStatus(view, r);
    }
  }
  out.Configured = std::move(*rows);
  return out;
}

Result<Connector> Service::SetEnabled(const Context& ctx, std::uint64_t id, bool enabled) {
  auto row = repo_.GetByID(ctx, id);
  if (!row) return Fail(row.error());
  row->Enabled = enabled;
  if (auto st = Persist(ctx, *row); !st) return Fail(st.error());
  if (enabled) TriggerSync();
  return repo_.GetByID(ctx, id);
}

Result<Connector> Service::SetPollerNode(const Context& ctx, std::uint64_t id,
                                         std::string_view node) {
  std::string pin(strings::Trim(node));
  // The column holds 64 characters; a longer text would be cut differently by each dialect, or
  // refused by one of them after the command was already replicated.
  if (pin.size() > kMaxPollerNodeLength) return Fail(kErrInvalidPollerNode);
  auto row = repo_.GetByID(ctx, id);
  if (!row) return Fail(row.error());
  if (!pin.empty() && ClusterOn()) {
    if (auto st = raft_->RequireRelease(ctx); !st) return Fail(st.error());
  }
  row->PollerNode = pin;
  if (auto st = Persist(ctx, *row); !st) return Fail(st.error());
  TriggerSync();
  return repo_.GetByID(ctx, id);
}

void Service::SetPollerInfo(std::function<PollerView()> info) {
  std::lock_guard lock(mu_);
  poller_info_ = std::move(info);
}

void Service::SetSyncTrigger(std::function<void()> trigger) {
  std::lock_guard lock(mu_);
  sync_trigger_ = std::move(trigger);
}

void Service::TriggerSync() {
  std::function<void()> trigger;
  {
    std::lock_guard lock(mu_);
    trigger = sync_trigger_;
  }
  if (trigger) trigger();
}

void Service::BootstrapProxmoxFromEnv(const Context& ctx) {
  const AutoConnectSettings& s = auto_connect_;
  if (!s.enabled) return;
  std::string url(strings::Trim(s.url)), token_id(strings::Trim(s.token_id));
  std::string secret(strings::Trim(s.token_secret));
  if (url.empty() || token_id.empty() || secret.empty()) return;
  if (HasUserInfo(url)) {
    logger_.Warn("proxmox auto-connect failed; add the connector manually in the UI",
                 {{"error", kErrUserInfoInEndpoint.Message()}});
    return;
  }

  std::set<std::string> known;
  auto rows = repo_.List(ctx);
  for (const auto& r : rows ? *rows : std::vector<Connector>{}) {
    if (r.Type != kTypeProxmox) continue;
    if (!cipher_.Decrypt(r.SecretEnc)) {
      logger_.Warn(
          "proxmox auto-connect: existing connector secret is undecryptable (cluster JWT secret "
          "changed?) — re-encrypting it from env",
          {{"endpoint", r.Endpoint}});
      continue;
    }
    if (NormalizeEndpoint(r.Endpoint) == NormalizeEndpoint(url)) {
      logger_.Debug("proxmox auto-connect: this hypervisor is already connected, skipping",
                    {{"endpoint", url}});
      return;
    }
    known.insert(r.Fingerprint);
  }
  if (s.skip_tls_verify) {
    logger_.Warn("proxmox auto-connect: certificate verification is off for this hypervisor",
                 {{"endpoint", url}});
  }
  logger_.Info("proxmox auto-connect: attaching to hypervisor",
               {{"endpoint", url}, {"token_id", token_id}});
  ConnectRequest req{
      .Endpoint = url, .TokenID = token_id, .Secret = secret, .SkipTLSVerify = s.skip_tls_verify};
  std::optional<Error> last;
  for (int attempt = 1; attempt <= 6; ++attempt) {
    auto probe = ProbeProxmox(ctx, req);
    if (probe && known.contains(probe->Fingerprint)) {
      logger_.Info(
          "proxmox auto-connect: this hypervisor is already connected under another URL, skipping",
          {{"endpoint", url}, {"fingerprint", probe->Fingerprint}});
      return;
    }
    if (probe) {
      auto created = CreateFromProbe(ctx, req, *probe);
      if (created) {
        logger_.Info("proxmox auto-connect: connector created",
                     {{"endpoint", url}, {"fingerprint", created->Fingerprint}});
        return;
      }
      last = created.error();
    } else {
      last = probe.error();
    }
    if (ctx.WaitFor(retry_unit_ * (attempt * attempt))) return;
  }
  logger_.Warn("proxmox auto-connect failed; add the connector manually in the UI",
               {{"endpoint", url}, {"error", last ? last->Message() : std::string()}});
}

}  // namespace keldra::connectors::registry
