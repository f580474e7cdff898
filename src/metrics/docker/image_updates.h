#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/dockerclient/client.h"
#include "lib/log/logger.h"
#include "metrics/docker/entities.h"
#include "metrics/docker/registry.h"

// Whether the images the containers run have newer builds or versions in their registries:
// checked in the background at most once an hour, read by every collection.
namespace keldra::metrics::docker {

struct imageCheckTarget {
  std::string imageID;
  std::string configImage;
  std::string summaryImage;
};

struct imageUpdateInfo {
  bool available = false;
  bool checked = false;
  std::string localDigest;
  std::string remoteDigest;
  std::string version;
  std::string remoteVersion;
  std::string imageRef;
  std::string newerVersion;
  std::string newerMajorVersion;
};

// One image's check: the engine's view of the local image and of the reference at its
// registry, and the registry's tags and remote configuration.
imageUpdateInfo checkImageUpdate(const Context& ctx, dockerclient::Client& client,
                                 const RegistryClient& registry, const imageCheckTarget& target);

// Copies the result into the container's update fields; a container listed under a bare digest
// is shown under the reference that was examined.
void applyImageUpdate(DockerContainer& c, const imageUpdateInfo& info, std::string_view hub);

class ImageUpdates {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  ImageUpdates(log::Logger logger, RegistryOptions registry, std::function<SteadyTime()> now);
  // Waits for a running refresh, which ends early once root (given to MaybeRefresh) is
  // cancelled.
  ~ImageUpdates();

  imageUpdateInfo lookupImageUpdate(const std::string& image_id) const;
  // Starts a refresh in the background when the last one started an hour ago or never, none is
  // running and there is a client; never waits for it.
  void maybeRefreshImageUpdates(const Context& root, std::shared_ptr<dockerclient::Client> client,
                                const std::function<std::vector<imageCheckTarget>()>& targets);
  // Forgets the results of images no container uses any more.
  void Prune(const std::set<std::string>& image_ids);
  // Blocks until no refresh runs (tests).
  void WaitIdle();

 private:
  void Refresh(Context root, std::shared_ptr<dockerclient::Client> client,
               std::vector<imageCheckTarget> targets);

  log::Logger logger_;
  RegistryClient registry_;
  std::function<SteadyTime()> now_;

  mutable std::shared_mutex mu_;  // guards the four below
  std::map<std::string, imageUpdateInfo> cache_;
  std::optional<SteadyTime> last_check_at_;
  bool checking_ = false;
  std::jthread worker_;
};

}  // namespace keldra::metrics::docker
