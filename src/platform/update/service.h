#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/log/logger.h"
#include "platform/setup/managed.h"
#include "platform/update/native.h"
#include "platform/update/sources.h"
#include "version/version.h"

namespace keldra::platform::update {

// Stores the automatic-update flag.
using PersistFn = std::function<keldra::Status(bool)>;
// The configured database type and DSN.
using DBStateFn = std::function<std::pair<std::string, std::string>()>;
// Stores a changed webhook URL or release channel.
using PersistTextFn = std::function<keldra::Status(std::string_view)>;

// One release source as the status shows it.
struct SourceInfo {
  std::string name;
  std::string repo_url;
  std::string raw_url;
};

// The update status record.
struct Info {
  std::string current;
  std::string commit;
  std::string built_at;
  std::string deployment;
  std::string channel;
  std::string latest;
  bool update_available = false;
  bool auto_update = false;
  std::optional<std::chrono::system_clock::time_point> checked_at;
  bool managed_externally = false;
  bool deploy_webhook_configured = false;
  std::vector<SourceInfo> sources;
  // The last check, when it failed after the last successful one (or before any): when, and the
  // reason, which names each source that could not be reached.
  std::optional<std::chrono::system_clock::time_point> check_failed_at;
  std::string check_error;
  // The systemd unit this server runs as; empty when systemd did not start it.
  std::string systemd_unit;
  // Where this server cannot install a release itself (systemd runs it as a user that may not
  // write its executable, and its unit has no step that installs a staged one): how it is
  // upgraded instead. Empty where "Update now" can work.
  std::string package_upgrade;
  // Where the unit's install step would refuse what this server stages (it trusts another
  // release key): why, and the command that gives the unit the key. Empty otherwise.
  std::string install_refusal;
  // An installation runs now (an administrator's "Update now", or the automatic one that turning
  // automatic updates on began); a successful one ends with the server's restart.
  bool update_running = false;
  // Why the last installation begun that way failed; empty while one runs or when it did not.
  std::string update_error;
  // Where no release key is configured anywhere (this server's environment, .env, the build):
  // nothing can be verified, so nothing is installed natively. What a key is, where it goes, and
  // how a build of one's own is upgraded instead. Empty where a key is present.
  std::string no_release_key;
};

// The record's wire form: members in a fixed order, empty optional ones left out.
nlohmann::ordered_json ToJson(const Info& info);

// A wait that lasts until the job has ended.
inline constexpr std::chrono::nanoseconds kUntilDone = std::chrono::nanoseconds::max();

// An installation runs already: a second one is refused rather than downloaded beside it.
inline const Sentinel kErrUpdateRunning{"an update is being installed already"};

// Files the request for a new image with the deployment controller (the desired state). Absent:
// this process cannot ask a controller (no data directory).
using ImageRequestFn = std::function<keldra::Status(const std::string& image)>;

struct Options {
  log::Logger logger = log::Logger();
  // The system clock when null.
  const Clock* clock = nullptr;
  // The file-system root under which the in-container and outside-orchestrator tests look.
  std::string root = "/";
  SourceSettings sources;
  // The release number this server reports (KELDRA_BUILD_VERSION may replace the built-in one).
  std::string current_version = version::BuiltIn();
  // Whether an outside orchestrator is declared, asked on every status; nothing declared when
  // empty.
  setup::ManagedSettingsSource managed;
  // How a native installation verifies, installs and restarts.
  NativeSettings native;
  ImageRequestFn request_image;
  // Trust store of the container registry instead of the system's (tests).
  std::string registry_ca_file;
  // The first periodic check runs this long after Start.
  std::chrono::nanoseconds first_check = std::chrono::seconds(30);
  // Ends this server for its service manager to start it again, where the unit's pre-start step
  // installs a staged release (called once the answer to the update has had time to leave).
  // Absent: a release is never staged.
  std::function<void()> restart_service;
};

// Refuses "Update now" where the installation is upgraded through its package.
inline const Sentinel kErrUpgradeThroughPackage{"upgraded through its package"};

// Refuses "Update now" where the unit's install step trusts another release key than this server.
inline const Sentinel kErrInstallStepRefuses{"the install step trusts another key"};
// Refuses "Update now" where no release key is configured: nothing downloaded could be verified.
inline const Sentinel kErrNoReleaseKey{"no release key configured"};
// "Update now" found no release source to ask: none answered, or none is configured.
inline const Sentinel kErrNoSourceAnswered{"no release source answered"};
inline const Sentinel kErrNoSourceConfigured{"no release source configured"};

// How a native installation takes a release: replaced in place by this process; staged for the
// unit's pre-start step and restarted; upgraded through its package only; or not at all.
enum class NativeRoute { kReplace, kStage, kPackage, kBlocked };

// The command that upgrades an installation of the package.
std::string PackageUpgradeCommand();

// "beta" for "beta" in any case and with blanks around it; "stable" for anything else.
std::string normalizeChannel(std::string_view channel);

// Knows the running release and what the release sources last reported. One per process.
class Service {
 public:
  Service(std::string repo, std::string data_dir, bool auto_update, PersistFn persist,
          DBStateFn db_state, Options options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // An installation still under way is cancelled and waited for.
  ~Service();

  // Used once, right after construction.
  Service& WithDeployWebhook(std::string_view url, PersistTextFn persist);
  Service& WithReleaseChannel(std::string_view channel, PersistTextFn persist);

  Info Status() const;

  // Checks for a release unless the last successful check is younger than `max_age` (or than
  // a short floor that keeps a burst of refreshes from hammering the sources). A failed check
  // is logged and reported by Status.
  void RefreshIfStale(const Context& ctx, std::chrono::nanoseconds max_age);

  // The configured sources with the active one first; empty without one.
  std::vector<SourceInfo> SourceInfos() const;

  // Sets the flag, then persists it (a persistence failure is returned; the flag keeps its new
  // value), then, when on, looks for a release and installs one found as automatic updates do:
  // as a job (see StartUpdateNow), waited for up to `wait`. Nothing more begins while an
  // installation runs already.
  keldra::Status SetAutoUpdate(const Context& ctx, bool enabled,
                               std::chrono::nanoseconds wait = kUntilDone);
  // Persists the normalised channel (a failure leaves the channel as it was), stores it and
  // looks for a release of it; a failed look is not returned.
  keldra::Status SetReleaseChannel(const Context& ctx, std::string_view channel);

  // The configured deploy webhook URL, or empty.
  std::string DeployWebhookURL() const;
  // A non-empty URL must be http(s) with a host; it is persisted before it is stored. Empty
  // clears the webhook.
  keldra::Status SetDeployWebhook(std::string_view url);
  // Asks the orchestrator to redeploy through the configured webhook.
  Result<std::string> RedeployViaWebhook(const Context& ctx);
  // Installs the newest release now. One installation runs at a time. Without a newer release
  // known from the last check, a container asks the sources first and requests nothing when
  // they name none.
  Result<std::string> UpdateNow(const Context& ctx);
  // UpdateNow as a job of its own, for a route that must answer within the server's write
  // deadline while a download from a slow mirror takes minutes: waited for up to `wait`, its
  // outcome when it ended by then, nothing while it still runs (Status says update_running
  // until it ends). kErrUpdateRunning while an installation runs already.
  Result<std::optional<std::string>> StartUpdateNow(std::chrono::nanoseconds wait);

  // Asks the release sources; a failure keeps what the last success found and is remembered
  // (with its time) until the next success.
  keldra::Status Check(const Context& ctx);
  // The periodic check: `first_check` after the call and then hourly, applying new releases
  // when automatic updates are on. Returns once the context ends; a check under way ends with
  // it. The caller runs it on a thread of its own.
  void Run(const Context& ctx);
  std::string ReleaseChannel() const;
  bool AutoUpdate() const;

 private:
  // The newest release of the current channel from the first source that answers.
  Result<std::optional<ghRelease>> fetchLatestRelease(const Context& ctx);
  Result<std::string> fetchLatestMainCommit(const Context& ctx);
  keldra::Status checkSources(const Context& ctx);
  releaseSource activeSource() const;
  std::string Deployment() const;
  void autoApply(const Context& ctx);
  void rememberAutoTarget(const std::string& tag);
  void loadWebhookState();
  Result<std::string> updateDocker(const Context& ctx);
  Result<std::string> updateNative(const Context& ctx);
  NativeRoute nativeRoute() const;
  // Why the install step would refuse a release staged on `route`; empty where it would not.
  std::string installRefusal(NativeRoute route) const;
  // Why nothing can be installed on `route` for want of a release key; empty where one is held or
  // the package upgrades this installation anyway.
  std::string noReleaseKey(NativeRoute route) const;
  Result<std::string> triggerDeployWebhook(const std::string& url);
  // Runs `work` on the job thread and answers its serial; 0, and nothing runs, while a job runs
  // already.
  std::uint64_t startJob(std::function<Result<std::string>(const Context&)> work);
  // The outcome of job `serial` once it has ended, waiting up to `wait`; nothing while it runs.
  std::optional<Result<std::string>> waitJob(std::uint64_t serial, std::chrono::nanoseconds wait);

  std::string repo_;
  std::string data_dir_;
  PersistFn persist_;
  DBStateFn db_state_;
  PersistTextFn persist_webhook_;
  PersistTextFn persist_channel_;
  log::Logger logger_;
  const Clock& clock_;
  std::string root_;
  SourceSettings settings_;
  NativeSettings native_;
  ImageRequestFn request_image_;
  std::string registry_ca_file_;
  std::chrono::nanoseconds first_check_;
  std::function<void()> restart_service_;
  std::string version_;
  setup::ManagedSettingsSource managed_;
  std::vector<releaseSource> sources_;
  releaseSource source_;

  mutable std::shared_mutex mu_;
  std::string latest_;
  std::optional<std::chrono::system_clock::time_point> checked_at_;
  std::optional<std::chrono::system_clock::time_point> check_failed_at_;
  std::string check_error_;
  bool auto_update_;
  std::string channel_ = "stable";
  std::string webhook_url_;
  std::string latest_commit_;
  bool beta_image_wins_ = false;
  std::string last_auto_target_;
  // The release automatic updates last left alone for the install step's key (said once).
  std::string last_refused_target_;

  // Held for a whole installation: an automatic one and an administrator's never overlap.
  std::mutex update_mu_;

  // The job an administrator began (job.cpp): its outcome once it ended.
  mutable std::mutex job_mu_;
  std::condition_variable job_cv_;
  bool job_running_ = false;
  std::uint64_t job_serial_ = 0;
  std::optional<Result<std::string>> job_outcome_;
  Canceler job_cancel_;
  std::jthread job_;
};

// channelImage: the image without its tag, tagged for the channel ("beta" or "latest").
std::string channelImage(std::string_view image, std::string_view channel);
// releaseImage: the image tagged with the release's own version, when it is one.
std::string releaseImage(std::string_view image, std::string_view latest);
// The project's own image, when the source names none.
inline constexpr const char* kDefaultImage = "ghcr.io/corvane/brimlet:latest";

// The text refusing a webhook URL that is not http(s) with a host.
inline constexpr const char* kInvalidWebhookURL =
    "invalid webhook URL — expected the full http(s) deploy URL from the orchestrator";

// Scheme, host and port of an http(s) URL with a host; nothing for anything else.
struct URLOrigin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const URLOrigin&) const = default;
};
std::optional<URLOrigin> ParseHTTPOrigin(std::string_view url);

// A URL fit to be shown: scheme and host, with the path, query and any credentials (where an
// orchestrator's token lives) left out. Empty for an empty URL.
std::string RedactWebhookURL(std::string_view url);

// A blank repository selects the project's own.
std::shared_ptr<Service> NewService(std::string repo, std::string data_dir, bool auto_update,
                                    PersistFn persist, DBStateFn db_state, Options options = {});

}  // namespace keldra::platform::update
