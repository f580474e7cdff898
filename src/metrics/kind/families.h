#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "metrics/kind/sample.h"

// What a kind shows the Prometheus exporter: families declared beside the kind, each reading its
// series from the kind's sample. The exporter lists the registry's kinds and their families, and
// names none of them.
namespace keldra::metrics::kind {

enum class FamilyType { kGauge, kCounter };

// One series of a family: its label values, in the order of the family's label names.
struct Series {
  std::vector<std::string> label_values;
  double value = 0;
};

struct ExportedFamily {
  std::string name;
  std::string help;
  FamilyType type = FamilyType::kGauge;
  std::vector<std::string> label_names;
  // Appends the family's series as a snapshot's samples show them; none when the kind's sample
  // is not among them. Runs at each scrape, never in the collection.
  std::function<void(const Samples& samples, std::vector<Series>& out)> read;
};

// A family whose series `read` takes from the kind's sample of type T.
template <typename T>
ExportedFamily Family(std::string name, std::string help, FamilyType type,
                      std::vector<std::string> label_names,
                      void (*read)(const T& sample, std::vector<Series>& out)) {
  return {.name = std::move(name),
          .help = std::move(help),
          .type = type,
          .label_names = std::move(label_names),
          .read = [read](const Samples& samples, std::vector<Series>& out) {
            if (const T* sample = Find<T>(samples)) read(*sample, out);
          }};
}

// An unlabelled gauge: one value of the kind's sample of type T.
template <typename T>
ExportedFamily Gauge(std::string name, std::string help, double (*value)(const T& sample)) {
  return {.name = std::move(name),
          .help = std::move(help),
          .type = FamilyType::kGauge,
          .read = [value](const Samples& samples, std::vector<Series>& out) {
            if (const T* sample = Find<T>(samples)) out.push_back({{}, value(*sample)});
          }};
}

}  // namespace keldra::metrics::kind
