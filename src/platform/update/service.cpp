/*
 * Finds out whether a newer release exists, reports it and applies it. Check asks the release
 * sources and stores the result, Status turns the stored state into what is shown, and Run repeats
 * the check hourly and passes on to autoApply, which ends in the same UpdateNow that can be called
 * directly. UpdateNow then goes by deployment: a container is updated through a webhook or an
 * image request, a native server by replacing its executable or staging a release for the restart.
 * mu_ guards the release state and is not held during network calls, while update_mu_ is held for
 * a whole installation.
 */
#include "platform/update/service.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "lib/httpclient/httpclient.h"
#include "platform/dockerenv/dockerenv.h"
#include "platform/envvars/names.h"
#include "platform/setup/managed.h"
#include "platform/update/settings.h"
#include "platform/update/staged.h"
#include "platform/update/versions.h"
#include "version/version.h"

namespace keldra::platform::update {

namespace {

// Even an explicit refresh waits this long after a successful check.
constexpr std::chrono::seconds kMinRefreshAge{10};
// Holds the tag of the last successful automatic update, whichever way it was applied, not just
// through a webhook.
constexpr const char* kWebhookStateFile = "webhook-update.json";

}  // namespace

// Empty strings, unset times and most false flags are left out, so a reader has to take a missing
// key as empty or false. The current version, deployment, channel, update_available and
// auto_update are written in any case.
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
    // Times are rounded down to whole seconds: a check at 12:00:00.9 is reported as 12:00:00.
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
  // The time decides for both keys: Check sets and clears the time and the message together, so
  // they appear as a pair or not at all.
  if (info.check_failed_at) {
    j["check_failed_at"] =
        FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*info.check_failed_at));
    j["check_error"] = info.check_error;
  }
  if (!info.systemd_unit.empty()) j["systemd_unit"] = info.systemd_unit;
  if (!info.package_upgrade.empty()) j["package_upgrade"] = info.package_upgrade;
  if (!info.install_refusal.empty()) j["install_refusal"] = info.install_refusal;
  if (info.update_running) j["update_running"] = true;
  if (!info.update_error.empty()) j["update_error"] = info.update_error;
  if (!info.no_release_key.empty()) j["no_release_key"] = info.no_release_key;
  return j;
}

// Whatever is not "beta" becomes "stable", blank and misspelt values included: " Beta " gives
// "beta", "nightly" gives "stable". The code below can therefore compare with "beta" alone.
std::string normalizeChannel(std::string_view channel) {
  return strings::ToLower(strings::Trim(channel)) == "beta" ? "beta" : "stable";
}

// The callbacks managed_, request_image_ and restart_service_ may be left empty: the first two are
// tested where they are called, the third in nativeRoute. Without a clock in the options the
// system clock is used.
Service::Service(std::string repo, std::string data_dir, bool auto_update, PersistFn persist,
                 DBStateFn db_state, Options options)
    : repo_(std::move(repo)),
      data_dir_(std::move(data_dir)),
      persist_(std::move(persist)),
      db_state_(std::move(db_state)),
      logger_(std::move(options.logger)),
      clock_(options.clock ? *options.clock : SystemClock()),
      root_(std::move(options.root)),
      settings_(std::move(options.sources)),
      native_(std::move(options.native)),
      request_image_(std::move(options.request_image)),
      registry_ca_file_(std::move(options.registry_ca_file)),
      first_check_(options.first_check),
      restart_service_(std::move(options.restart_service)),
      version_(std::move(options.current_version)),
      managed_(std::move(options.managed)),
      auto_update_(auto_update) {
  // The repository has to be settled before the sources are built from it; a blank one falls back
  // to the default. The first source counts as the active one until a check finds which source
  // answers.
  repo_ = std::string(strings::Trim(repo_));
  if (repo_.empty()) repo_ = settings_.default_repo;
  sources_ = defaultSources(repo_, settings_);
  if (!sources_.empty()) source_ = sources_.front();
  loadWebhookState();
}

// A blank address counts as no webhook. The callback is just stored here, and returning the
// service allows the With calls to be chained.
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

// The active source comes first and the others follow in their configured order: with A and B
// configured and B active, the result is B, A. Names serve as identity, so two sources sharing a
// name would show as one.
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

// Copies the stored state in short locked blocks and works out the rest without the lock.
// SourceInfos locks mu_ itself, so it has to be called outside those blocks: one thread must not
// lock a shared mutex twice.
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
    info.check_failed_at = check_failed_at_;
    info.check_error = check_error_;
    info.deploy_webhook_configured = !webhook_url_.empty();
  }
  // In a container these fields stay empty, and autoApply reads empty as "nothing stands in the
  // way".
  if (info.deployment == "native") {
    info.systemd_unit = SystemdUnit(native_);
    const NativeRoute route = nativeRoute();
    if (route == NativeRoute::kPackage) info.package_upgrade = PackageUpgradeCommand();
    info.install_refusal = installRefusal(route);
    info.no_release_key = noReleaseKey(route);
  }
  info.managed_externally =
      setup::ManagedExternally(managed_ ? managed_() : setup::ManagedSettings{}, root_);
  info.sources = SourceInfos();
  {
    std::lock_guard lock(job_mu_);
    info.update_running = job_running_;
    // The error belongs to a finished job that failed; while a new job runs, the error of the one
    // before is not shown.
    if (!job_running_ && job_outcome_ && !*job_outcome_) {
      info.update_error = job_outcome_->error().Message();
    }
  }
  std::string commit;
  {
    std::shared_lock lock(mu_);
    commit = latest_commit_;
  }
  // The stable channel compares release numbers by its own rule. On beta, native servers and
  // builds with a release number compare with the newest candidate, and a container built without
  // one is compared by commit.
  const bool parses = parseSemver(info.current).ok;
  if (info.channel != "beta") {
    info.update_available = stableUpdateAvailable(info.current, info.latest, info.deployment);
  } else if (info.deployment == "native" || parses) {
    info.update_available = betaUpdateAvailable(info.current, info.latest);
  } else if (!commit.empty()) {
    // Replaces the release tag with the first seven digits of the commit, as in "main@1a2b3c4";
    // autoApply then remembers this text as its target.
    info.latest = "main@" + commit.substr(0, 7);
    // Either commit may be abbreviated, so each is tried as a prefix of the other: "1a2b3c4" and
    // "1a2b3c4d5e" count as the same build. A build that does not know its commit is offered
    // nothing.
    info.update_available = !info.commit.empty() && !commit.starts_with(info.commit) &&
                            !info.commit.starts_with(commit);
  } else {
    info.update_available = false;
  }
  return info;
}

// A check younger than max_age, or younger than ten seconds whatever max_age says, is good enough:
// with max_age 0 and a check 4 s ago nothing is asked. Failed checks do not move checked_at_, so
// they don't delay the next attempt. The error is logged here and stays readable through Status.
void Service::RefreshIfStale(const Context& ctx, std::chrono::nanoseconds max_age) {
  {
    std::shared_lock lock(mu_);
    if (checked_at_) {
      const auto age = clock_.Now() - *checked_at_;
      if (age < max_age || age < kMinRefreshAge) return;
    }
  }
  if (auto st = Check(ctx); !st) {
    logger_.Warn("update: forced check failed", {{"error", st.error()}});
  }
}

std::string Service::ReleaseChannel() const {
  std::shared_lock lock(mu_);
  return channel_;
}

bool Service::AutoUpdate() const {
  std::shared_lock lock(mu_);
  return auto_update_;
}

std::string Service::Deployment() const {
  return platform::dockerenv::Running(root_) ? "docker" : "native";
}

releaseSource Service::activeSource() const {
  std::shared_lock lock(mu_);
  return source_;
}

// Sources are asked in order and the first that can be listed decides, even when it has no release
// for the channel; later ones are tried after a failure alone. That source becomes the active one,
// so that image and downloads are taken from where the release was listed.
Result<std::optional<ghRelease>> Service::fetchLatestRelease(const Context& ctx) {
  if (sources_.empty()) {
    return Fail(WrapAs(
        kErrNoSourceConfigured,
        fmt::format("no release source configured (set {} or {})", kRepoVariable, kMirrorVariable),
        Error("no release source configured")));
  }
  const std::string channel = ReleaseChannel();
  std::vector<std::string> failures;
  for (const releaseSource& source : sources_) {
    auto listed = listReleases(ctx, source);
    if (!listed) {
      failures.push_back(listed.error().Message());
      continue;
    }
    {
      std::unique_lock lock(mu_);
      source_ = source;
    }
    return newestForChannel(std::move(*listed), channel);
  }
  std::string joined;
  // Keeps the reason of each source in one message: failures "a" and "b" become "a; b".
  for (const std::string& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  return Fail(WrapAs(kErrNoSourceAnswered, fmt::format("no release source answered: {}", joined),
                     Error("no release source answered")));
}

// Gives the newest commit of the main branch, or an empty string when the answer is an object
// without "sha".
Result<std::string> Service::fetchLatestMainCommit(const Context& ctx) {
  httpclient::Request req{.url = settings_.api_url + "/repos/" + repo_ + "/commits/main",
                          .timeout = kGeneralTimeout,
                          .max_body = kMaxListingBytes};
  req.headers.emplace_back("Accept", "application/vnd.github+json");
  // Lets a cancelled context end the request early instead of waiting for its timeout.
  req.aborted = [ctx] { return ctx.Done(); };
  auto answer = httpclient::Do(req);
  if (!answer) return Fail(answer.error());
  if (answer->status != 200) return Failf("github commits API returned {}", answer->status_text);
  // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
  // is_object then rejects.
  const nlohmann::json j = nlohmann::json::parse(answer->body, nullptr, false);
  if (!j.is_object()) return Failf("github commits API: the answer is not JSON");
  return j.value("sha", "");
}

// Records how the check went. After a failure the last known release and the time of the last
// success stay as they were, so an update found earlier is still offered. checkSources locks mu_
// itself, so the lock is taken after it has returned.
keldra::Status Service::Check(const Context& ctx) {
  keldra::Status checked = checkSources(ctx);
  std::unique_lock lock(mu_);
  if (checked) {
    check_failed_at_.reset();
    check_error_.clear();
  } else {
    check_failed_at_ = clock_.Now();
    check_error_ = checked.error().Message();
  }
  return checked;
}

// Gathers everything first and stores it under one lock at the end, so a failure to list releases
// changes none of the four fields. The image and commit lookups are extras: when one of them fails
// it is logged at debug level and the check still succeeds.
keldra::Status Service::checkSources(const Context& ctx) {
  auto release = fetchLatestRelease(ctx);
  if (!release) return Fail(release.error());
  std::string candidate = *release ? (*release)->tag_name : "";
  const std::string channel = ReleaseChannel();
  const std::string deployment = Deployment();
  const releaseSource active = activeSource();
  bool image_wins = false;
  // A container on beta may find a :beta image newer than the newest listed release. Its version
  // wins if it is a valid release number and either no release was found or it is newer than that
  // one.
  if (channel == "beta" && deployment == "docker" && !active.image.empty()) {
    auto version = imageTagVersion(ctx, active.image, "beta", registry_ca_file_);
    if (!version) {
      logger_.Debug("update: reading the :beta image version failed", {{"error", version.error()}});
    } else if (!version->empty() && parseSemver(*version).ok &&
               (candidate.empty() || newerAvailable(candidate, *version))) {
      image_wins = true;
      std::string_view v = *version;
      // Brings both spellings to one form: "1.3.0" and "v1.3.0" each become "v1.3.0".
      if (v.starts_with('v')) v.remove_prefix(1);
      candidate = "v" + std::string(v);
    }
  }
  std::string commit;
  // Status needs the commit just for beta containers whose build has no release number, and it
  // comes from GitHub, so it is asked for only when that source is active. Otherwise the empty
  // value clears a commit stored earlier.
  if (channel == "beta" && deployment == "docker" && !parseSemver(version_).ok &&
      active.name == "github") {
    auto sha = fetchLatestMainCommit(ctx);
    if (!sha) {
      logger_.Debug("update: beta main-commit check failed", {{"error", sha.error()}});
    } else {
      commit = *sha;
    }
  }
  std::unique_lock lock(mu_);
  latest_ = std::move(candidate);
  latest_commit_ = std::move(commit);
  beta_image_wins_ = image_wins;
  checked_at_ = clock_.Now();
  return Ok();
}

// Blocks until the context ends, so it needs a thread of its own. WaitFor returning true ends the
// loop. The hour is counted from the end of a round, after the installation if there was one, and
// a failed check skips the automatic update.
void Service::Run(const Context& ctx) {
  if (ctx.WaitFor(first_check_)) return;
  for (;;) {
    if (auto st = Check(ctx); !st) {
      logger_.Warn("update: check failed", {{"error", st.error()}});
    } else if (AutoUpdate()) {
      autoApply(ctx);
    }
    if (ctx.WaitFor(std::chrono::hours(1))) return;
  }
}

// Works through the reasons to leave a release alone before it calls UpdateNow. The tag is
// remembered after a success alone, so a failed attempt is made again an hour later.
void Service::autoApply(const Context& ctx) {
  const Info info = Status();
  std::string last;
  bool webhook = false;
  {
    std::shared_lock lock(mu_);
    last = last_auto_target_;
    webhook = !webhook_url_.empty();
  }
  // With an external orchestrator the webhook is the one way to update a container; without it
  // UpdateNow could do no more than return an error.
  if (!info.update_available || (info.managed_externally && !webhook)) return;
  // Its package upgrades it, not this process: trying would only fail every hour.
  if (!info.package_upgrade.empty()) return;
  // Applied once is enough: if v1.3.0 was triggered but v1.2.0 still runs an hour later, the same
  // tag is not triggered again. The remembered tag is also read back after a restart.
  if (info.latest.empty() || info.latest == last) return;
  // Without a key nothing downloaded could be verified; staged for a step that trusts another
  // key, it would only be refused at the restart. Either way it would be offered again the hour
  // after: the release is left alone, said once.
  const std::string& held =
      info.no_release_key.empty() ? info.install_refusal : info.no_release_key;
  if (!held.empty()) {
    // The tag is noted in memory and not in the state file, so the warning comes once per release
    // and again after a restart of the process.
    std::unique_lock lock(mu_);
    if (last_refused_target_ == info.latest) return;
    last_refused_target_ = info.latest;
    lock.unlock();
    logger_.Warn("update: automatic update left alone",
                 {{"release", info.latest}, {"reason", held}});
    return;
  }
  // The stable channel reports any other release, an older one too; only an administrator may
  // choose to go back. A build without a release number takes whatever is published.
  if (parseSemver(info.current).ok && parseSemver(info.latest).ok &&
      !newerAvailable(info.current, info.latest)) {
    return;
  }
  auto applied = UpdateNow(ctx);
  // Somebody else's installation is under way, which is no failure: nothing is logged and the tag
  // is not remembered, so the next round looks again.
  if (!applied && applied.error().Is(kErrUpdateRunning)) return;
  if (!applied) {
    logger_.Error("update: auto-update apply failed", {{"error", applied.error()}});
    return;
  }
  rememberAutoTarget(info.latest);
}

// Memory is updated first, so a failed write costs no more than the knowledge after a restart.
// Without a data directory the tag is kept in memory alone.
void Service::rememberAutoTarget(const std::string& tag) {
  {
    std::unique_lock lock(mu_);
    last_auto_target_ = tag;
  }
  if (data_dir_.empty() || tag.empty()) return;
  nlohmann::ordered_json j;
  j["at"] = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(clock_.Now()));
  j["last_triggered_tag"] = tag;
  const std::string path = path::Join(data_dir_, kWebhookStateFile);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << j.dump();
  // Closing flushes the buffer, so the stream is tested after it: the one test then covers
  // failures to open, write and flush.
  out.close();
  if (!out) {
    logger_.Debug("update: persist auto-update state failed",
                  {{"error", Error("cannot write " + path)}});
    return;
  }
  // Sets the mode explicitly instead of leaving it to the umask. An error here is ignored because
  // the content is already written.
  std::error_code ignored;
  std::filesystem::permissions(path, std::filesystem::perms(0644),
                               std::filesystem::perm_options::replace, ignored);
}

// Runs in the constructor, before other threads can know the object, so it takes no lock. A
// missing, unreadable or malformed file leaves the tag empty, as if no automatic update had
// happened yet.
void Service::loadWebhookState() {
  if (data_dir_.empty()) return;
  std::ifstream in(path::Join(data_dir_, kWebhookStateFile), std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (!j.is_object()) return;
  auto it = j.find("last_triggered_tag");
  if (it != j.end() && it->is_string()) last_auto_target_ = it->get<std::string>();
}

std::string channelImage(std::string_view image, std::string_view channel) {
  std::string out(image.empty() ? std::string_view(kDefaultImage) : image);
  const auto colon = out.rfind(':');
  const auto slash = out.rfind('/');
  // A colon marks a tag only after the last slash; before it, it belongs to a port. In
  // "registry:5000/app" the colon is at 8 and the slash at 13, so nothing is cut and the result is
  // "registry:5000/app:latest".
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    out.resize(colon);
  }
  return out + (channel == "beta" ? ":beta" : ":latest");
}

// Puts the release number in place of the tag, without its leading "v": "registry:5000/app:latest"
// with "v1.4.0" gives "registry:5000/app:1.4.0". When `latest` is not a release number the image
// keeps the tag it came with.
std::string releaseImage(std::string_view image, std::string_view latest) {
  if (image.empty() || !parseSemver(latest).ok) return std::string(image);
  std::string out(image);
  const auto colon = out.rfind(':');
  const auto slash = out.rfind('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    out.resize(colon);
  }
  std::string_view v = strings::Trim(latest);
  if (v.starts_with('v')) v.remove_prefix(1);
  return out + ":" + std::string(v);
}

Result<std::string> Service::UpdateNow(const Context& ctx) {
  // A second installation would download the release again beside the first, and the first's
  // restart would stop the second half-way.
  std::unique_lock one_at_a_time(update_mu_, std::try_to_lock);
  // A second caller gets the error at once instead of waiting. The lock is held until the chosen
  // update function has returned, downloads included.
  if (!one_at_a_time.owns_lock()) return Fail(kErrUpdateRunning);
  if (Deployment() == "docker") return updateDocker(ctx);
  return updateNative(ctx);
}

// Does not pull an image itself: it calls the deploy webhook or passes the wanted image to the
// request callback. The webhook path comes first and skips the version checks below.
Result<std::string> Service::updateDocker(const Context& ctx) {
  const bool managed =
      setup::ManagedExternally(managed_ ? managed_() : setup::ManagedSettings{}, root_);
  if (managed) {
    if (std::string url = DeployWebhookURL(); !url.empty()) return triggerDeployWebhook(url);
    return Failf(
        "this deployment is managed by an external orchestrator — redeploy there, or paste its "
        "deploy-webhook URL (dokploy: Deployments tab) into the update settings so keldra can "
        "trigger it");
  }
  // Without a data directory there is no desired state the controller reads: nothing is written
  // anywhere else (least of all into the working directory).
  if (data_dir_.empty() || !request_image_) {
    return Failf(
        "failed to request update from the controller: no data directory to hand the request "
        "to (set {})",
        envvars::kDataDir);
  }
  // Without a newer release known the channel's moving tag is all there is to ask for, and that
  // would recreate the stack on whatever the tag names now: the sources are asked first.
  if (!Status().update_available) {
    if (auto st = Check(ctx); !st) {
      return Fail(Wrap("cannot tell whether a newer release exists", st.error()));
    }
    const Info info = Status();
    if (!info.update_available) {
      // Having nothing to install is an answer and not an error, so both cases return plain text
      // as a success.
      if (info.latest.empty()) return std::string("No releases published yet.");
      return fmt::format("Already up to date ({}).", version_);
    }
  }
  std::string latest, channel;
  bool image_wins = false;
  {
    // Tag and image flag are copied under one lock, so they come from the same check.
    std::shared_lock lock(mu_);
    latest = latest_;
    image_wins = beta_image_wins_;
    channel = channel_;
  }
  // The release's own tag, so that the stack runs what was offered (and a later pull of the
  // channel's moving tag changes nothing behind the administrator's back); the beta image only
  // where it is newer than every release.
  std::string image = channelImage(activeSource().image, channel);
  // On beta with the image ahead the request stays "app:beta"; otherwise a latest release of
  // v1.4.0 turns it into "app:1.4.0".
  if (!(channel == "beta" && image_wins)) image = releaseImage(image, latest);
  if (auto st = request_image_(image); !st) return Fail(st.error());
  return std::string("Pulling the latest image and recreating the stack — this can take a moment.");
}

std::string PackageUpgradeCommand() {
  // "<version>" is meant literally, for the administrator to fill in; just the architecture is
  // inserted.
  return fmt::format("apt install ./keldra_<version>_{}.deb", ReleaseArch());
}

// The order is the preference: replacing the file directly needs no help from the unit, staging
// needs both a restart callback and an install step, and the package is named when systemd runs
// the process. updateNative relies on this when it calls restart_service_ without testing it.
NativeRoute Service::nativeRoute() const {
  if (executableWritable(native_)) return NativeRoute::kReplace;
  if (restart_service_ && stagedInstallStep(data_dir_, native_)) return NativeRoute::kStage;
  if (!SystemdUnit(native_).empty()) return NativeRoute::kPackage;
  return NativeRoute::kBlocked;
}

// Returns an empty string when nothing stands in the way. Keys matter here for staging alone,
// because a second process verifies the release again. Both are trimmed, so a stray newline does
// not make equal keys differ, and a blank signing key is left to noReleaseKey.
std::string Service::installRefusal(NativeRoute route) const {
  if (route != NativeRoute::kStage) return "";
  const std::string_view key = strings::Trim(native_.signing_key);
  if (key.empty() || key == strings::Trim(native_.install_step_key)) return "";
  const std::string unit = SystemdUnit(native_);
  return fmt::format(
      "the unit's install step would refuse a release this server stages: it runs as root and "
      "never reads the .env file, so it trusts only the release key of the unit's environment or "
      "of the build, not the one this server read from .env. Give the unit the key: run "
      "\"systemctl edit {}\", add under [Service] the line \"Environment={}={}\", and restart the "
      "service (\"systemctl "
      "restart {}\")",
      unit, kSigningKeyVariable, key, unit);
}

// Returns the explanation, or an empty string when a key is present or the package route makes one
// unnecessary.
std::string Service::noReleaseKey(NativeRoute route) const {
  if (route == NativeRoute::kPackage) return "";
  if (!strings::Trim(native_.signing_key).empty()) return "";
  if (!strings::Trim(native_.install_step_key).empty()) return "";
  std::string unit = SystemdUnit(native_);
  // The advice contains systemctl commands, which need a unit name even if systemd did not start
  // this process.
  if (unit.empty()) unit = "keldra";
  return fmt::format(
      "no release key is configured, so no downloaded release can be verified and none is "
      "installed. Releases are signed by their publisher, who gives out the release key (a "
      "base64 Ed25519 public key) beside them. Give it to the service: run \"systemctl edit "
      "{}\", add under [Service] the line \"Environment={}=<the publisher's key>\", and restart "
      "the service (\"systemctl restart {}\"). A build of your own carries no key: upgrade it "
      "by its package (scripts/package, then {})",
      unit, kSigningKeyVariable, unit, PackageUpgradeCommand());
}

Result<std::string> Service::updateNative(const Context& ctx) {
  // Before anything is downloaded: an installation this process cannot change says so.
  const NativeRoute route = nativeRoute();
  // Asked before the route itself is judged, so a blocked installation without a key hears about
  // the key first. The error codes let a caller tell these refusals apart without reading the
  // text.
  if (std::string missing = noReleaseKey(route); !missing.empty()) {
    return Fail(WrapAs(kErrNoReleaseKey, std::move(missing), Error("no release key configured")));
  }
  if (std::string refusal = installRefusal(route); !refusal.empty()) {
    return Fail(WrapAs(kErrInstallStepRefuses, std::move(refusal),
                       Error("the install step trusts another key")));
  }
  if (route == NativeRoute::kPackage) {
    return Fail(WrapAs(
        kErrUpgradeThroughPackage,
        fmt::format("this installation is upgraded through its package: systemd runs it as a "
                    "user that may not replace its executable, and its unit installs no staged "
                    "release. Make the newer package (scripts/package) and install it by its "
                    "name: {}",
                    PackageUpgradeCommand()),
        Error("upgraded through its package")));
  }
  if (route == NativeRoute::kBlocked) {
    auto exe = installedExecutable(native_);
    return Failf(
        "cannot install a release: this process may not replace {}; update as the user "
        "that installed keldra",
        exe ? *exe : std::string("the running executable"));
  }
  // The sources are asked again because the stored state holds just the tag, while the download
  // needs the release's asset list. The call also sets the active source, so activeSource has to
  // be read after it.
  auto release = fetchLatestRelease(ctx);
  if (!release) return Fail(release.error());
  if (!*release) return std::string("No releases published yet.");
  const std::string tag = (*release)->tag_name;
  if (!newerAvailable(version_, tag)) return fmt::format("Already up to date ({}).", version_);
  if (route == NativeRoute::kStage) {
    // Verification comes before staging and staging before the restart: if either fails, the
    // function returns and the service keeps running undisturbed.
    auto verified = fetchVerified(ctx, **release, activeSource(), native_);
    if (!verified) return Fail(verified.error());
    if (auto st = stageRelease(data_dir_, *verified); !st) return Fail(st.error());
    logger_.Info("update: release staged for the service's restart",
                 {{"from", version_}, {"to", tag}});
    restart_service_();
    return fmt::format(
        "Updated {} → {}: the service restarts now and installs it before it starts…", version_,
        tag);
  }
  if (auto st = selfReplace(ctx, **release, activeSource(), native_); !st) return Fail(st.error());
  // The file on disk has changed under the running process: whoever reads the log later must
  // see which version was put there and whether a restart is still owed.
  const bool restarting = scheduleSelfRestart(native_);
  logger_.Info("update: release installed",
               {{"from", version_},
                {"to", tag},
                {"restart", restarting ? "scheduled in 2 s" : "needed: restart keldra"}});
  if (restarting) return fmt::format("Updated {} → {}. Restarting now…", version_, tag);
  return fmt::format("Updated {} → {}. Restart keldra to run the new version.", version_, tag);
}

std::shared_ptr<Service> NewService(std::string repo, std::string data_dir, bool auto_update,
                                    PersistFn persist, DBStateFn db_state, Options options) {
  return std::make_shared<Service>(std::move(repo), std::move(data_dir), auto_update,
                                   std::move(persist), std::move(db_state), std::move(options));
}

}  // namespace keldra::platform::update
