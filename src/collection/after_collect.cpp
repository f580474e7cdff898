#include "collection/after_collect.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lib/record/json_text.h"
#include "metrics/registry/registry.h"

namespace keldra::collection {

AfterCollect::AfterCollect(log::Logger logger, cluster::hosts::Service& hosts, Context app_ctx,
                           AfterCollectSeams seams)
    : logger_(std::move(logger)),
      hosts_(hosts),
      app_ctx_(std::move(app_ctx)),
      seams_(std::move(seams)) {}

collection::AfterCollectFunc AfterCollect::Func() {
  return [this](std::shared_ptr<const cluster::hosts::Host> host,
                const collection::Snapshot& snapshot) { (*this)(std::move(host), snapshot); };
}

void AfterCollect::operator()(std::shared_ptr<const cluster::hosts::Host> host,
                              const collection::Snapshot& snapshot) {
  // Until a persisting cycle has registered this machine, its row may still be found.
  if (!host) {
    if (auto current = hosts_.GetCurrentHost(app_ctx_)) {
      host = std::make_shared<const cluster::hosts::Host>(std::move(*current));
    }
  }

  // Encoded once; every subscriber gets the same bytes. Texts read from the machine (a model or
  // device name) may hold bytes that are not UTF-8: they are replaced, so that one odd name does
  // not silence the live stream for good.
  nlohmann::ordered_json payload;
  std::shared_ptr<const std::string> message;
  try {
    payload = snapshot.Payload(host ? host->ID : 0);
    message = std::make_shared<const std::string>(record::DumpLenient(payload));
  } catch (const nlohmann::json::exception& e) {
    logger_.Error("Failed to encode metrics payload", {{"error", e.what()}});
    return;
  }

  const metrics::registry::CollectionSummary summary =
      metrics::registry::Summarize(snapshot.Samples);
  logger_.Info("Metrics collected", {{"cpu", fmt::format("{:.1f}%", summary.cpu_percent)},
                                     {"mem", fmt::format("{:.1f}%", summary.memory_percent)},
                                     {"containers", summary.running_containers}});

  if (seams_.publish) seams_.publish(message);

  if (seams_.send_batch && host && !host->MacAddress.empty()) {
    seams_.send_batch(*host, snapshot, payload);
  }

  if (seams_.retention) {
    // On a task of its own, so that retention never delays the next cycle.
    retention_.Go([this] {
      auto [ctx, cancel] = WithTimeout(app_ctx_, kRetentionTimeout);
      seams_.retention(ctx);
    });
  }
}

}  // namespace keldra::collection
