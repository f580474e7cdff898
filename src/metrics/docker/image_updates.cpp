/*
 * Compares target images with their registries and keeps the answers in a cache keyed by image ID.
 * maybeRefreshImageUpdates starts one background thread, whose Refresh spreads the targets over a
 * few workers that call checkImageUpdate and store what it returns. Readers fetch a result with
 * lookupImageUpdate and put it on a container with applyImageUpdate. The cache, the start time,
 * the running flag and the thread handle share mu_, which is not held during a check or while
 * waiting for a thread.
 */
#include "metrics/docker/image_updates.h"

#include <atomic>

#include "metrics/docker/imageref.h"

namespace keldra::metrics::docker {

namespace {

using namespace std::chrono_literals;

constexpr auto kRefreshEvery = 1h;
constexpr auto kRefreshBudget = 180s;
constexpr auto kImageBudget = 25s;
constexpr std::size_t kParallelChecks = 4;

}  // namespace

imageUpdateInfo checkImageUpdate(const Context& ctx, dockerclient::Client& client,
                                 const RegistryClient& registry, const imageCheckTarget& target) {
  imageUpdateInfo out;
  auto image = client.InspectImage(ctx, target.imageID);
  if (!image) return out;
  const std::string& hub = registry.Options().hub;
  std::string ref = resolveCheckRef(image->RepoTags, target.configImage, target.summaryImage, hub);
  if (ref.empty()) return out;
  if (image->HasConfig) out.version = resolveImageVersion(image->Labels, image->Env, ref);
  // Tags are compared before digests, so an image without a repository digest still reports newer
  // versions while checked stays false.
  auto [newer, major] = newerVersions(imageTag(ref), registry.ListRepoTags(ctx, ref));
  out.imageRef = ref;
  out.newerVersion = newer;
  out.newerMajorVersion = major;
  if (image->RepoDigests.empty()) return out;
  auto remote = client.DistributionDigest(ctx, ref);
  if (!remote) return out;
  std::string local = localRepoDigest(image->RepoDigests, ref);
  // checked needs both digests, so available being false means "up to date" only when checked is
  // true.
  if (remote->empty() || local.empty()) return out;
  out.checked = true;
  out.localDigest = local;
  out.remoteDigest = *remote;
  out.available = local != *remote;
  if (out.available) out.remoteVersion = registry.RemoteImageVersion(ctx, ref);
  return out;
}

void applyImageUpdate(DockerContainer& c, const imageUpdateInfo& info, std::string_view hub) {
  c.UpdateAvailable = info.available;
  c.UpdateChecked = info.checked;
  c.LocalDigest = info.localDigest;
  c.RemoteDigest = info.remoteDigest;
  c.ImageVersion = info.version;
  c.RemoteVersion = info.remoteVersion;
  c.NewerVersion = info.newerVersion;
  c.NewerMajorVersion = info.newerMajorVersion;
  // A readable name is kept. A bare digest gives way to the examined reference, or else to the
  // configured one without its digest: ghcr.io/acme/web:2@sha256:abc becomes ghcr.io/acme/web:2.
  if (!isBareDigestRef(c.Image)) return;
  if (!info.imageRef.empty()) {
    c.Image = info.imageRef;
  } else if (std::string configured = c.ConfigImage.substr(0, c.ConfigImage.find('@'));
             isTrackableRef(configured, hub)) {
    c.Image = configured;
  }
}

ImageUpdates::ImageUpdates(log::Logger logger, RegistryOptions registry,
                           std::function<SteadyTime()> now)
    : logger_(std::move(logger)), registry_(std::move(registry)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

ImageUpdates::~ImageUpdates() {
  // The handle is moved out and the lock dropped before the join, because Refresh needs mu_ to
  // store results and clear checking_; joining under the lock would deadlock.
  std::unique_lock lock(mu_);
  if (worker_.joinable()) {
    std::jthread w = std::move(worker_);
    lock.unlock();
    w.join();
  }
}

imageUpdateInfo ImageUpdates::lookupImageUpdate(const std::string& image_id) const {
  std::shared_lock lock(mu_);
  auto it = cache_.find(image_id);
  return it == cache_.end() ? imageUpdateInfo{} : it->second;
}

void ImageUpdates::maybeRefreshImageUpdates(
    const Context& root, std::shared_ptr<dockerclient::Client> client,
    const std::function<std::vector<imageCheckTarget>()>& targets) {
  std::jthread previous;
  {
    std::unique_lock lock(mu_);
    const auto now = now_();
    bool due = !last_check_at_ || now - *last_check_at_ >= kRefreshEvery;
    if (!due || checking_ || !client) return;
    checking_ = true;
    // Stamped at the start, so a refresh whose checks fail is not repeated before the hour is
    // over.
    last_check_at_ = now;
    // The previous refresh has cleared its flag, so it has ended or is about to.
    previous = std::move(worker_);
  }
  if (previous.joinable()) previous.join();
  // targets runs without the lock, so it may call lookupImageUpdate. checking_ is already true,
  // which turns concurrent callers away meanwhile.
  auto list = targets();
  std::unique_lock lock(mu_);
  worker_ = std::jthread([this, root, client = std::move(client), list = std::move(list)] {
    Refresh(root, client, list);
  });
}

void ImageUpdates::Refresh(Context root, std::shared_ptr<dockerclient::Client> client,
                           std::vector<imageCheckTarget> targets) {
  auto [all, cancel] = WithTimeout(root, kRefreshBudget);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < targets.size(); i = next++) {
      auto [ctx, done] = WithTimeout(all, kImageBudget);
      // A check that throws leaves this at its defaults, and they replace any earlier result for
      // the image.
      imageUpdateInfo info;
      try {
        info = checkImageUpdate(ctx, *client, registry_, targets[i]);
      } catch (const std::exception& e) {
        logger_.Debug("Image update check failed",
                      {{"image", targets[i].imageID}, {"error", e.what()}});
      }
      std::unique_lock lock(mu_);
      cache_[targets[i].imageID] = std::move(info);
    }
  };
  {
    // The jthreads join at the end of this block, which keeps the locals captured by reference
    // alive long enough. With 2 targets one extra thread starts and this one does the rest; with
    // none, work returns at once.
    std::vector<std::jthread> workers;
    for (std::size_t i = 1; i < std::min(kParallelChecks, targets.size()); ++i) {
      workers.emplace_back(work);
    }
    work();
  }
  logger_.Debug("Image update check completed", {{"images", targets.size()}});
  // Clearing the flag comes last, so whoever sees it false has little left to join.
  std::unique_lock lock(mu_);
  checking_ = false;
}

void ImageUpdates::Prune(const std::set<std::string>& image_ids) {
  std::unique_lock lock(mu_);
  std::erase_if(cache_, [&](const auto& e) { return !image_ids.contains(e.first); });
}

void ImageUpdates::WaitIdle() {
  std::jthread w;
  {
    std::unique_lock lock(mu_);
    w = std::move(worker_);
  }
  if (w.joinable()) w.join();
}

}  // namespace keldra::metrics::docker
