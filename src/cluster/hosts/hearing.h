#pragma once

#include <atomic>
#include <optional>

#include "cluster/hosts/entities.h"

namespace keldra::cluster::hosts {

// Since when this node hears the other machines' figures: marked when its metric stream starts
// (at its start in a cluster, or at its join); none while it hears none. Read by the host
// listing, whose rows of the other machines carry, until their figures arrive, the times the
// cluster last wrote down.
class Hearing {
 public:
  void MarkSince(TimePoint at) { since_.store(at.time_since_epoch().count()); }
  std::optional<TimePoint> Since() const {
    const TimePoint::rep at = since_.load();
    if (at == 0) return std::nullopt;
    return TimePoint(TimePoint::duration(at));
  }

 private:
  std::atomic<TimePoint::rep> since_{0};
};

}  // namespace keldra::cluster::hosts
