#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "cluster/hosts/service.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

// Which host a metric request is about, and what the metric endpoints answer when that host is
// unknown or not this machine.
namespace keldra::metrics::history {

// The requested host id names no host. Endpoints answer it with their empty payload, not 404.
inline const Sentinel kErrHostNotFound{"host not found"};

// The host a request is about: 0 (no host_id given) means this machine's own host, whose id the
// host service reports; any other id is returned when the host exists. An id that names no host,
// and 0 while this machine has no row, give kErrHostNotFound (the latter wrapping the database
// layer's "record not found"); every other lookup failure is returned as it is.
Result<std::uint64_t> EffectiveHostID(const Context& ctx, cluster::hosts::Service& hosts,
                                      std::uint64_t requested);

// Whether the host is another machine than this one. An id that names no host is remote too.
// Fails when this machine's own host cannot be read.
Result<bool> IsRemoteHost(const Context& ctx, cluster::hosts::Service& hosts,
                          std::uint64_t host_id);

// Empty answers, a new object on every call. `history` is always an empty list, never null, so
// that the dashboard can iterate it without a check.
nlohmann::ordered_json EmptyCPUPayload();
nlohmann::ordered_json EmptyMemoryPayload();
nlohmann::ordered_json EmptyDiskPayload();
nlohmann::ordered_json EmptyGPUPayload();
nlohmann::ordered_json EmptyNetworkPayload();
// The metric payload plus "docker_available": false.
nlohmann::ordered_json EmptyDockerPayload();
// {"sensors": null}
nlohmann::ordered_json EmptySensorsPayload();
// "timestamp", "cpu", "memory", "disk", "network" and "docker", each null.
nlohmann::ordered_json EmptyCurrentMetricsPayload();

}  // namespace keldra::metrics::history
