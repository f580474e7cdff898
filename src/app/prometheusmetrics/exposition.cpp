/*
 * Keeps labelled counters and histograms and writes all metrics in the Prometheus text format.
 * Callers add to the vectors from their own threads, each vector guarding its values with its own
 * mutex. A scrape goes through the registry, which has each collector append its families to one
 * list, then sorts and prints that list. Histograms hold plain counts per bucket and become
 * cumulative only when collected, so the writer expects buckets that are already summed up.
 */
#include "app/prometheusmetrics/exposition.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace keldra::app::prometheusmetrics {

namespace {

std::string FormatValue(double v) {
  // The format spells these NaN, +Inf and -Inf, while fmt would print "nan" and "inf"; the same
  // function also writes the bucket bounds.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// Help text escapes backslash and line feed; label values also the double quote.
std::string Escape(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// {a="x",b="y"} with an optional extra pair (the bucket's le); empty without any pair.
std::string Labels(const std::vector<std::string>& names, const std::vector<std::string>& values,
                   std::string_view extra_name = {}, std::string_view extra_value = {}) {
  std::string out;
  // Stops at the shorter list, so a surplus name or value is left out. Name `code`, value `200`
  // and an extra `le` of 0.5 give {code="200",le="0.5"}.
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    out += out.empty() ? "{" : ",";
    out += names[i] + "=\"" + Escape(values[i], true) + "\"";
  }
  if (!extra_name.empty()) {
    out += out.empty() ? "{" : ",";
    // The extra value is not escaped: the callers pass only formatted numbers and "+Inf".
    out += std::string(extra_name) + "=\"" + std::string(extra_value) + "\"";
  }
  if (!out.empty()) out += "}";
  return out;
}

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kGauge:
      break;
  }
  return "gauge";
}

}  // namespace

std::string WriteText(std::vector<Family> families) {
  // Sorting by name makes the output independent of the order of registration; being stable, it
  // keeps families of equal name in the order they were collected.
  std::stable_sort(families.begin(), families.end(),
                   [](const Family& a, const Family& b) { return a.name < b.name; });
  std::string out;
  for (const Family& f : families) {
    // Without samples there would be a HELP and TYPE header with nothing under it.
    if (f.samples.empty() && f.histograms.empty()) continue;
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f.name, Escape(f.help, false), f.name,
                       TypeName(f.type));
    for (const Sample& s : f.samples) {
      out += f.name + Labels(f.label_names, s.label_values) + " " + FormatValue(s.value) + "\n";
    }
    for (const HistogramSample& h : f.histograms) {
      // Finite buckets only; each value must already include the smaller buckets.
      for (std::size_t i = 0; i < f.bounds.size() && i < h.buckets.size(); ++i) {
        out += f.name + "_bucket" +
               Labels(f.label_names, h.label_values, "le", FormatValue(f.bounds[i])) + " " +
               std::to_string(h.buckets[i]) + "\n";
      }
      // The +Inf bucket is the total count, which also covers observations above the last bound.
      out += f.name + "_bucket" + Labels(f.label_names, h.label_values, "le", "+Inf") + " " +
             std::to_string(h.count) + "\n";
      out +=
          f.name + "_sum" + Labels(f.label_names, h.label_values) + " " + FormatValue(h.sum) + "\n";
      out += f.name + "_count" + Labels(f.label_names, h.label_values) + " " +
             std::to_string(h.count) + "\n";
    }
  }
  return out;
}

CounterVec::CounterVec(std::string name, std::string help, std::vector<std::string> labels) {
  desc_ = Family{.name = std::move(name),
                 .help = std::move(help),
                 .type = MetricType::kCounter,
                 .label_names = std::move(labels)};
}

void CounterVec::Inc(const std::vector<std::string>& label_values, double by) {
  std::lock_guard lock(mu_);
  // A label combination seen for the first time starts at 0 and then stays, so its series appears
  // in every later scrape.
  values_[label_values] += by;
}

void CounterVec::Collect(std::vector<Family>& out) const {
  // The description is not changed after construction, so it is copied outside the lock, which
  // covers only the values.
  Family f = desc_;
  {
    std::lock_guard lock(mu_);
    for (const auto& [labels, value] : values_) f.samples.push_back({labels, value});
  }
  out.push_back(std::move(f));
}

HistogramVec::HistogramVec(std::string name, std::string help, std::vector<std::string> labels,
                           std::vector<double> bounds) {
  desc_ = Family{.name = std::move(name),
                 .help = std::move(help),
                 .type = MetricType::kHistogram,
                 .label_names = std::move(labels),
                 .bounds = std::move(bounds)};
}

void HistogramVec::Observe(const std::vector<std::string>& label_values, double value) {
  std::lock_guard lock(mu_);
  Series& s = series_[label_values];
  // A new series gets one zero per bound here, before the index below is used.
  if (s.buckets.empty()) s.buckets.assign(desc_.bounds.size(), 0);
  // Finds the first bound not below the value, so a value equal to a bound belongs to its bucket;
  // the bounds must be ascending. With bounds 0.1, 0.5 and 1, the value 0.5 counts in the second
  // bucket, while 2 finds none and shows only in sum and count.
  auto it = std::lower_bound(desc_.bounds.begin(), desc_.bounds.end(), value);
  if (it != desc_.bounds.end()) ++s.buckets[it - desc_.bounds.begin()];
  s.sum += value;
  ++s.count;
}

void HistogramVec::Collect(std::vector<Family>& out) const {
  Family f = desc_;
  {
    std::lock_guard lock(mu_);
    for (const auto& [labels, s] : series_) {
      HistogramSample h{.label_values = labels, .sum = s.sum, .count = s.count};
      std::uint64_t running = 0;
      // Turns counts per bucket into running totals: 2, 3, 1 become 2, 5, 6.
      for (std::uint64_t n : s.buckets) h.buckets.push_back(running += n);
      f.histograms.push_back(std::move(h));
    }
  }
  out.push_back(std::move(f));
}

void Registry::Register(std::shared_ptr<const Collector> collector) {
  // Neither this nor Gather takes a lock, so registration must be finished before scrapes run on
  // other threads.
  collectors_.push_back(std::move(collector));
}

std::string Registry::Gather() const {
  std::vector<Family> families;
  for (const auto& c : collectors_) c->Collect(families);
  return WriteText(std::move(families));
}

}  // namespace keldra::app::prometheusmetrics
