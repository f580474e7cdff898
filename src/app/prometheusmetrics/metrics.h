#pragma once

#include <memory>

#include "app/prometheusmetrics/collectors.h"
#include "app/prometheusmetrics/exposition.h"
#include "lib/http/request.h"

namespace keldra::app::prometheusmetrics {

// The HTTP request families' bucket upper bounds, in seconds.
const std::vector<double>& DefaultBuckets();

// The exporter: a registry of its own with the process metrics, the system metrics of the
// latest snapshot and the per-request families. Created only when the exporter is enabled; the
// middleware and handler share its state, so they may outlive this object.
class Metrics {
 public:
  explicit Metrics(SnapshotSource sys, std::string proc_root = "/proc");

  // Counts every request but the exposition's own and the API documentation's, labelled by the
  // matched route template ("unmatched" when none matched) and by method ("OTHER" for any
  // outside the standard nine), so that what a client puts in a request never becomes a label
  // value of its own. Belongs in the global chain outside the request log.
  http::Middleware GinMiddleware() const;
  // GET /api/v1/metrics: the registry in the text exposition format, gzip-compressed for
  // scrapers that accept it.
  http::Handler Handler() const;

  // The exposition as the handler serves it.
  std::string Gather() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::unique_ptr<Metrics> New(SnapshotSource sys);

}  // namespace keldra::app::prometheusmetrics
