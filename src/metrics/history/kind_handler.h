#pragma once

#include <utility>

#include "cluster/hosts/service.h"
#include "lib/base/tasks.h"
#include "lib/http/piece_pool.h"
#include "lib/log/logger.h"

namespace keldra::metrics::history {

// What every metric endpoint's handler is built from: the logger, the kind's service and the
// host registry, which only resolves the host a request is about. Handlers keep no state of
// their own, so any number of requests may use one at once; the services must outlive it.
template <typename KindService>
class KindHandler {
 public:
  // `heavy_reads`, when given, bounds how many history pages are read and encoded at once;
  // `pages`, when given, runs the reads of long answers that are streamed (see ServeHistory),
  // `streams` counts those answers in flight, and `pieces` keeps their pieces between answers.
  KindHandler(log::Logger logger, KindService& service, cluster::hosts::Service& hosts,
              Gate* heavy_reads = nullptr, TaskGroup* pages = nullptr,
              BurstCounter* streams = nullptr, http::PiecePool* pieces = nullptr)
      : logger_(std::move(logger)),
        service_(service),
        hosts_(hosts),
        heavy_reads_(heavy_reads),
        pages_(pages),
        streams_(streams),
        pieces_(pieces) {}

 protected:
  log::Logger logger_;
  KindService& service_;
  cluster::hosts::Service& hosts_;
  Gate* heavy_reads_;
  TaskGroup* pages_;
  BurstCounter* streams_;
  http::PiecePool* pieces_;
};

}  // namespace keldra::metrics::history
