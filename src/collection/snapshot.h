#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "metrics/kind/sample.h"

namespace keldra::collection {

// One collection of this machine: the samples of the kinds whose part succeeded, in the order of
// the parts. Samples are never modified once a collection has built them, so copies of a
// snapshot share them and readers on other threads need no lock.
struct Snapshot {
  // Start of the collection, taken once every part has been started; the snapshot's age counts
  // from here.
  Clock::TimePoint Timestamp{};
  metrics::kind::Samples Samples;

  // The value of the snapshot's sample of type T (each kind has a type of its own); null when
  // the snapshot has none.
  template <typename T>
  const T* Get() const {
    return metrics::kind::Find<T>(Samples);
  }

  // The JSON object of the current-metrics endpoint and the live stream: "timestamp", then the
  // members of each sample in order (a kind may add none, or leave out an empty sample), then
  // "collecting_host_id" when the id is not 0.
  nlohmann::ordered_json Payload(std::uint64_t collecting_host_id) const;
};

}  // namespace keldra::collection
