#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The pieces of a Prometheus registry that this server needs, and the text exposition format
// (version 0.0.4) written by hand: families gathered at scrape time, counters and histograms
// with labels that request handlers update concurrently.
namespace keldra::app::prometheusmetrics {

enum class MetricType { kCounter, kGauge, kHistogram };

struct Sample {
  std::vector<std::string> label_values;
  double value = 0;
};

struct HistogramSample {
  std::vector<std::string> label_values;
  // Cumulative counts, one per bucket upper bound; the +Inf bucket is `count`.
  std::vector<std::uint64_t> buckets;
  double sum = 0;
  std::uint64_t count = 0;
};

// One metric family as gathered for one scrape.
struct Family {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<std::string> label_names;
  std::vector<Sample> samples;              // counters and gauges
  std::vector<double> bounds;               // histograms: bucket upper bounds
  std::vector<HistogramSample> histograms;  // histograms
};

// Writes families in the text format, sorted by name; families without series are left out.
std::string WriteText(std::vector<Family> families);

// The content type of WriteText's output.
inline constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Something that contributes families to every scrape.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Collect(std::vector<Family>& out) const = 0;
};

// A counter per combination of label values. Safe for concurrent use.
class CounterVec final : public Collector {
 public:
  CounterVec(std::string name, std::string help, std::vector<std::string> labels);
  void Inc(const std::vector<std::string>& label_values, double by = 1);
  void Collect(std::vector<Family>& out) const override;

 private:
  Family desc_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, double> values_;
};

// A histogram per combination of label values. Safe for concurrent use.
class HistogramVec final : public Collector {
 public:
  HistogramVec(std::string name, std::string help, std::vector<std::string> labels,
               std::vector<double> bounds);
  void Observe(const std::vector<std::string>& label_values, double value);
  void Collect(std::vector<Family>& out) const override;

 private:
  struct Series {
    std::vector<std::uint64_t> buckets;  // per bucket, not cumulative
    double sum = 0;
    std::uint64_t count = 0;
  };
  Family desc_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, Series> series_;
};

// The collectors of one exposition; never a process-wide default.
class Registry {
 public:
  void Register(std::shared_ptr<const Collector> collector);
  // Every registered collector's families, in the text format.
  std::string Gather() const;

 private:
  std::vector<std::shared_ptr<const Collector>> collectors_;
};

}  // namespace keldra::app::prometheusmetrics
