#include "app/prometheusmetrics/metrics.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include "lib/http/gzip.h"

namespace keldra::app::prometheusmetrics {

struct Metrics::State {
  Registry registry;
  std::shared_ptr<CounterVec> requests;
  std::shared_ptr<HistogramVec> duration;
};

namespace {

// A client may send any token as its method, and every distinct label value is a series kept
// for the life of the process: methods outside the standard set share this one value, as
// unmatched paths share "unmatched".
constexpr std::string_view kOtherMethod = "OTHER";

std::string MethodLabel(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kStandard = {
      "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "CONNECT", "TRACE"};
  const bool standard = std::find(kStandard.begin(), kStandard.end(), method) != kStandard.end();
  return std::string(standard ? method : kOtherMethod);
}

}  // namespace

const std::vector<double>& DefaultBuckets() {
  static const std::vector<double> bounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                             0.5,   1,    2.5,   5,    10};
  return bounds;
}

Metrics::Metrics(SnapshotSource sys, std::string proc_root) : state_(std::make_shared<State>()) {
  state_->registry.Register(std::make_shared<ProcessCollector>(std::move(proc_root)));
  state_->registry.Register(std::make_shared<SystemCollector>(std::move(sys)));
  state_->requests = std::make_shared<CounterVec>(
      "http_requests_total",
      "Total number of HTTP requests, labeled by method, path, and status code.",
      std::vector<std::string>{"method", "path", "status_code"});
  state_->duration =
      std::make_shared<HistogramVec>("http_request_duration_seconds",
                                     "HTTP request latency in seconds, labeled by method and path.",
                                     std::vector<std::string>{"method", "path"}, DefaultBuckets());
  state_->registry.Register(state_->requests);
  state_->registry.Register(state_->duration);
}

http::Middleware Metrics::GinMiddleware() const {
  return [state = state_](http::Request& req, http::Response& resp, const http::Next& next) {
    // Scrapes and the documentation would only count themselves.
    if (req.path.starts_with("/api/v1/metrics") || req.path.starts_with("/swagger")) {
      next();
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    next();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string method = MethodLabel(req.method);
    const std::string path = req.route.empty() ? "unmatched" : req.route;
    state->requests->Inc({method, path, std::to_string(resp.status)});
    state->duration->Observe({method, path}, elapsed);
  };
}

http::Handler Metrics::Handler() const {
  return [state = state_](http::Request& req, http::Response& resp) {
    resp.SetText(200, state->registry.Gather(), kTextContentType);
    // The global compression layer leaves the exposition alone; scrapers negotiate it here.
    http::ApplyGzip(req, resp);
  };
}

std::string Metrics::Gather() const { return state_->registry.Gather(); }

std::unique_ptr<Metrics> New(SnapshotSource sys) {
  return std::make_unique<Metrics>(std::move(sys));
}

}  // namespace keldra::app::prometheusmetrics
