#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cluster/hosts/service.h"
#include "collection/loop.h"
#include "collection/snapshot.h"
#include "lib/base/context.h"
#include "lib/base/tasks.h"
#include "lib/log/logger.h"

namespace keldra::collection {

// How long one cycle's retention work may take.
inline constexpr std::chrono::seconds kRetentionTimeout{10};

// What the hook hands on to other subsystems; each one left empty is skipped.
struct AfterCollectSeams {
  // The live stream's Publish: takes the encoded payload, shared by every subscriber as is.
  std::function<void(std::shared_ptr<const std::string>)> publish;
  // Builds and delivers this machine's metric batch while the cluster layer is active (the
  // metric stream decides that, and consults its send gates); called only with a host whose
  // MAC address is known. The payload is the one just built for the live stream, so that the
  // batch takes its members from it instead of building it again.
  std::function<void(const cluster::hosts::Host&, const collection::Snapshot&,
                     const nlohmann::ordered_json& payload)>
      send_batch;
  // Runs the retention work that is due, within the context's 10 s limit.
  std::function<void(const Context&)> retention;
};

// Runs after every successful collection cycle, on the loop's thread: publishes this machine's
// snapshot on the live stream, hands the metric stream its batch and starts due retention work.
class AfterCollect {
 public:
  // The host service must outlive the hook.
  AfterCollect(log::Logger logger, cluster::hosts::Service& hosts, Context app_ctx,
               AfterCollectSeams seams);
  // Waits for retention work still running.
  ~AfterCollect() = default;

  void operator()(std::shared_ptr<const cluster::hosts::Host> host,
                  const collection::Snapshot& snapshot);

  // For the loop's options; must not be called after the hook is destroyed.
  collection::AfterCollectFunc Func();

 private:
  log::Logger logger_;
  cluster::hosts::Service& hosts_;
  Context app_ctx_;
  AfterCollectSeams seams_;
  TaskGroup retention_;  // last: its tasks use everything above
};

}  // namespace keldra::collection
