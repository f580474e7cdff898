#pragma once

#include <utility>

#include "cluster/hosts/service.h"
#include "lib/base/tasks.h"
#include "lib/http/piece_pool.h"
#include "lib/log/logger.h"

namespace keldra::metrics::history {

// What the history answers of one kind share, each optional: `heavy_reads` bounds how many
// history pages are read and encoded at once; `pages` runs the reads of long answers that are
// streamed (see ServeHistory), `streams` counts those answers in flight, and `pieces` keeps their
// pieces between answers.
struct HistoryPools {
  Gate* heavy_reads = nullptr;
  TaskGroup* pages = nullptr;
  BurstCounter* streams = nullptr;
  http::PiecePool* pieces = nullptr;
};

// What every metric endpoint's handler is built from: the logger, the kind's service and the
// host registry, which only resolves the host a request is about. Handlers keep no state of
// their own, so any number of requests may use one at once; the services must outlive it.
template <typename KindService>
class KindHandler {
 public:
  // The pointers, any of which may be null, are the kind's HistoryPools.
  KindHandler(log::Logger logger, KindService& service, cluster::hosts::Service& hosts,
              Gate* heavy_reads = nullptr, TaskGroup* pages = nullptr,
              BurstCounter* streams = nullptr, http::PiecePool* pieces = nullptr)
      : logger_(std::move(logger)),
        service_(service),
        hosts_(hosts),
        pools_{.heavy_reads = heavy_reads, .pages = pages, .streams = streams, .pieces = pieces} {}

 protected:
  log::Logger logger_;
  KindService& service_;
  cluster::hosts::Service& hosts_;
  HistoryPools pools_;
};

}  // namespace keldra::metrics::history
