#include "platform/update/service.h"

#include <mutex>

#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "platform/dockerenv/dockerenv.h"
#include "platform/setup/managed.h"
#include "platform/update/versions.h"
#include "version/version.h"

namespace keldra::platform::update {

namespace {

// Even an explicit refresh waits this long after a successful check.
constexpr std::chrono::seconds kMinRefreshAge{10};

}  // namespace

nlohmann::ordered_json ToJson(const Info& info) {
  nlohmann::ordered_json j;
  j["current"] = info.current;
  if (!info.commit.empty()) j["commit"] = info.commit;
  if (!info.built_at.empty()) j["built_at"] = info.built_at;
  j["deployment"] = info.deployment;
  j["channel"] = info.channel;
  if (!info.latest.empty()) j["latest"] = info.latest;
  j["update_available"] = info.update_available;
  j["auto_update"] = info.auto_update;
  if (info.checked_at) {
    j["checked_at"] = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*info.checked_at));
  }
  if (info.managed_externally) j["managed_externally"] = true;
  if (info.deploy_webhook_configured) j["deploy_webhook_configured"] = true;
  if (!info.sources.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const SourceInfo& s : info.sources) {
      list.push_back({{"name", s.name}, {"repo_url", s.repo_url}, {"raw_url", s.raw_url}});
    }
    j["sources"] = std::move(list);
  }
  return j;
}

std::string normalizeChannel(std::string_view channel) {
  return strings::ToLower(strings::Trim(channel)) == "beta" ? "beta" : "stable";
}

Service::Service(std::string repo, std::string data_dir, bool auto_update, PersistFn persist,
                 DBStateFn db_state, Options options)
    : repo_(std::move(repo)),
      data_dir_(std::move(data_dir)),
      persist_(std::move(persist)),
      db_state_(std::move(db_state)),
      logger_(std::move(options.logger)),
      clock_(options.clock ? *options.clock : SystemClock()),
      root_(std::move(options.root)),
      checker_(std::move(options.checker)),
      version_(std::move(options.current_version)),
      managed_(std::move(options.managed)),
      auto_update_(auto_update) {
  if (strings::Trim(repo_).empty()) repo_ = options.sources.default_repo;
  if (releaseSource gh = githubSource(repo_, options.sources); !gh.name.empty()) {
    sources_.push_back(std::move(gh));
  }
  if (!sources_.empty()) source_ = sources_.front();
}

Service& Service::WithDeployWebhook(std::string_view url, PersistTextFn persist) {
  std::unique_lock lock(mu_);
  webhook_url_ = std::string(strings::Trim(url));
  persist_webhook_ = std::move(persist);
  return *this;
}

Service& Service::WithReleaseChannel(std::string_view channel, PersistTextFn persist) {
  std::unique_lock lock(mu_);
  channel_ = normalizeChannel(channel);
  persist_channel_ = std::move(persist);
  return *this;
}

std::vector<SourceInfo> Service::SourceInfos() const {
  releaseSource active;
  {
    std::shared_lock lock(mu_);
    active = source_;
  }
  if (active.name.empty()) return {};
  std::vector<SourceInfo> out{{active.name, active.web, active.raw}};
  for (const releaseSource& s : sources_) {
    if (s.name != active.name) out.push_back({s.name, s.web, s.raw});
  }
  return out;
}

Info Service::Status() const {
  Info info{
      .current = version_,
      .commit = version::Commit(),
      .built_at = version::BuildTime(),
      .deployment = platform::dockerenv::Running(root_) ? "docker" : "native",
  };
  {
    std::shared_lock lock(mu_);
    info.channel = channel_;
    info.latest = latest_;
    info.auto_update = auto_update_;
    info.checked_at = checked_at_;
    info.deploy_webhook_configured = !webhook_url_.empty();
  }
  info.managed_externally =
      setup::ManagedExternally(managed_ ? managed_() : setup::ManagedSettings{}, root_);
  info.sources = SourceInfos();
  info.update_available = info.channel == "beta"
                              ? betaUpdateAvailable(info.current, info.latest)
                              : stableUpdateAvailable(info.current, info.latest, info.deployment);
  return info;
}

void Service::RefreshIfStale(const Context& ctx, std::chrono::nanoseconds max_age) {
  std::string channel;
  {
    std::shared_lock lock(mu_);
    if (checked_at_) {
      const auto age = clock_.Now() - *checked_at_;
      if (age < max_age || age < kMinRefreshAge) return;
    }
    channel = channel_;
  }
  if (!checker_) return;
  Result<Findings> found = checker_->Check(ctx, channel);
  if (!found) {
    logger_.Debug("update: forced check failed", {{"error", found.error()}});
    return;
  }
  std::unique_lock lock(mu_);
  latest_ = std::move(found->latest);
  checked_at_ = clock_.Now();
}

std::shared_ptr<Service> NewService(std::string repo, std::string data_dir, bool auto_update,
                                    PersistFn persist, DBStateFn db_state, Options options) {
  return std::make_shared<Service>(std::move(repo), std::move(data_dir), auto_update,
                                   std::move(persist), std::move(db_state), std::move(options));
}

}  // namespace keldra::platform::update
