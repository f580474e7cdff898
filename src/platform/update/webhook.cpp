/*
 * Keeps the update settings an administrator can change and calls the orchestrator's deploy
 * webhook. ParseHTTPOrigin is the common ground: SetDeployWebhook accepts a URL only if it parses,
 * RedactWebhookURL shows just its origin, and triggerDeployWebhook compares the origin of each
 * redirect with that of the configured hook. The settings are shared under mu_, and the persist
 * functions are copied out under the lock and called after it is released, so that slow storage
 * does not hold up readers.
 */
#include <mutex>

#include "lib/base/strings.h"
#include "lib/httpclient/httpclient.h"
#include "platform/update/service.h"

namespace keldra::platform::update {

namespace {

// An orchestrator may move its hook once or twice on the same host; more is a loop.
constexpr int kMaxSameHostRedirects = 3;

}  // namespace

std::optional<URLOrigin> ParseHTTPOrigin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  URLOrigin origin{.scheme = strings::ToLower(url.substr(0, sep))};
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials are dropped here, so they can appear neither in a redacted URL nor in an address
  // rebuilt from the origin. The last @ counts, as a password may hold one.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // An IPv6 host is full of colons, so its end is the bracket, not the first colon. The brackets
  // stay in the host, which lets it be joined with a port again.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    origin.host = std::string(authority.substr(0, close + 1));
    authority.remove_prefix(close + 1);
  } else {
    auto colon = authority.find(':');
    origin.host = std::string(authority.substr(0, colon));
    authority.remove_prefix(colon == std::string_view::npos ? authority.size() : colon);
  }
  if (authority.starts_with(':')) origin.port = std::string(authority.substr(1));
  if (origin.host.empty() || origin.host == "[]") return std::nullopt;
  for (char c : origin.host) {
    if (strings::IsSpace(c)) return std::nullopt;
  }
  if (origin.port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  origin.host = strings::ToLower(origin.host);
  if (origin.port.empty()) origin.port = origin.scheme == "https" ? "443" : "80";
  return origin;
}

std::string RedactWebhookURL(std::string_view url) {
  url = strings::Trim(url);
  if (url.empty()) return "";
  auto origin = ParseHTTPOrigin(url);
  if (!origin) return "…";
  const bool default_port = origin->port == (origin->scheme == "https" ? "443" : "80");
  return origin->scheme + "://" + origin->host + (default_port ? "" : ":" + origin->port) + "/…";
}

std::string Service::DeployWebhookURL() const {
  std::shared_lock lock(mu_);
  return webhook_url_;
}

// An empty URL is valid and clears the webhook. The value in memory changes only after it was
// stored, so a failed write leaves the former hook in use.
keldra::Status Service::SetDeployWebhook(std::string_view url) {
  const std::string trimmed(strings::Trim(url));
  if (!trimmed.empty() && !ParseHTTPOrigin(trimmed)) return Failf("{}", kInvalidWebhookURL);
  PersistTextFn persist;
  {
    std::shared_lock lock(mu_);
    persist = persist_webhook_;
  }
  if (persist) {
    if (auto st = persist(trimmed); !st) return st;
  }
  std::unique_lock lock(mu_);
  webhook_url_ = trimmed;
  return Ok();
}

keldra::Status Service::SetAutoUpdate(const Context& /*ctx*/, bool enabled,
                                      std::chrono::nanoseconds wait) {
  PersistFn persist;
  {
    std::unique_lock lock(mu_);
    auto_update_ = enabled;
    persist = persist_;
  }
  if (persist) {
    if (auto st = persist(enabled); !st) return st;
  }
  if (!enabled) return Ok();
  // The look for a release and the installation of one found go on as a job: a download from a
  // slow mirror outlasts the answer (Status says update_running meanwhile). While an
  // installation runs already, that is the one this would begin.
  const std::uint64_t serial = startJob([this](const Context& job) -> Result<std::string> {
    // A failed look is shown as the check's; a failed installation is logged as any automatic
    // one is.
    (void)Check(job);
    autoApply(job);
    return std::string();
  });
  // The wait only gives a quick job time to finish before the answer; its result is dropped, and a
  // serial of 0 means there is nothing to wait for.
  if (serial != 0) (void)waitJob(serial, wait);
  return Ok();
}

keldra::Status Service::SetReleaseChannel(const Context& ctx, std::string_view channel) {
  const std::string normal = normalizeChannel(channel);
  PersistTextFn persist;
  {
    std::shared_lock lock(mu_);
    persist = persist_channel_;
  }
  if (persist) {
    if (auto st = persist(normal); !st) return st;
  }
  {
    std::unique_lock lock(mu_);
    // Set before the check below, which is to look in the new channel. The outcome of that check
    // does not affect the answer: the channel is stored by then.
    channel_ = normal;
  }
  (void)Check(ctx);
  return Ok();
}

Result<std::string> Service::RedeployViaWebhook(const Context& /*ctx*/) {
  std::string url = DeployWebhookURL();
  if (url.empty()) {
    return Failf(
        "no deploy webhook configured — set it in the update settings, or redeploy in your "
        "orchestrator");
  }
  return triggerDeployWebhook(url);
}

Result<std::string> Service::triggerDeployWebhook(const std::string& hook) {
  std::string url = hook;
  // Taken once from the configured hook, so a chain of redirects is measured against the start and
  // cannot drift away step by step.
  const auto origin = ParseHTTPOrigin(url);
  if (!origin) return Failf("{}", kInvalidWebhookURL);
  std::string method = "POST";
  // The URL carries the orchestrator's token: a redirect is followed only on the same origin,
  // never to a host that would receive the request instead.
  for (int hop = 0; hop <= kMaxSameHostRedirects; ++hop) {
    // The address filter applies to each request, redirected ones included. Four requests are the
    // limit, and the change from POST to GET below uses one of them.
    auto answer = httpclient::Do({.method = method,
                                  .url = url,
                                  .timeout = kGeneralTimeout,
                                  .allow_address = httpclient::NotLinkLocalOrMetadata});
    if (!answer) {
      // The cause may quote the URL, token and all.
      std::string cause = answer.error().Message();
      for (auto at = cause.find(url); at != std::string::npos; at = cause.find(url)) {
        cause.replace(at, url.size(), RedactWebhookURL(url));
      }
      return Failf("deploy webhook call failed: {}", cause);
    }
    // Some hooks answer only to GET. The change happens once and holds for later redirects; a 404
    // or 405 to the GET ends in the status error below.
    if (method == "POST" && (answer->status == 404 || answer->status == 405)) {
      method = "GET";
      continue;
    }
    if (answer->status >= 300 && answer->status < 400) {
      std::string location(strings::Trim(answer->Header("Location")));
      if (location.starts_with('/') && !location.starts_with("//")) {
        location = origin->scheme + "://" + origin->host + ":" + origin->port + location;
      }
      auto next = ParseHTTPOrigin(location);
      if (!next || !(*next == *origin)) {
        return Failf("deploy webhook redirected to another host ({}); not followed",
                     RedactWebhookURL(location));
      }
      url = location;
      continue;
    }
    if (answer->status < 200 || answer->status >= 300) {
      return Failf(
          "deploy webhook returned {} — re-copy the URL from the orchestrator's Deployments tab",
          answer->status_text);
    }
    logger_.Info("update: orchestrator deploy webhook triggered",
                 {{"host", RedactWebhookURL(hook)}});
    return std::string(
        "Triggered the orchestrator's deploy webhook — it will pull the latest image and "
        "redeploy shortly.");
  }
  return Failf("deploy webhook redirected too often; not followed");
}

}  // namespace keldra::platform::update
