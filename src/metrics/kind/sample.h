#pragma once

#include <any>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace keldra::metrics::kind {

// One kind's sample as a snapshot of this machine carries it. It never changes once built, so
// the copies of a snapshot share it and readers on other threads need no lock.
class Sample {
 public:
  // Writes the kind's members of the current-metrics payload.
  template <typename T>
  using Writer = void (*)(const T& value, nlohmann::ordered_json& payload);

  // A sample holding `value`; without `add_to` it adds nothing to the payload.
  template <typename T>
  static std::shared_ptr<const Sample> Of(T value, Writer<T> add_to) {
    auto sample = std::make_shared<Sample>();
    sample->value_ = std::move(value);
    if (add_to) {
      sample->add_to_ = [add_to](const std::any& v, nlohmann::ordered_json& payload) {
        add_to(*std::any_cast<T>(&v), payload);
      };
    }
    return sample;
  }

  // The value when the sample holds a T, else null.
  template <typename T>
  const T* Get() const {
    return std::any_cast<T>(&value_);
  }

  void AddTo(nlohmann::ordered_json& payload) const {
    if (add_to_) add_to_(value_, payload);
  }

 private:
  std::any value_;
  std::function<void(const std::any&, nlohmann::ordered_json&)> add_to_;
};

// The samples of one collection, in the order of the kinds that delivered them.
using Samples = std::vector<std::shared_ptr<const Sample>>;

// The value of the first sample holding a T; null when there is none. Each kind keeps its
// samples in a type of its own, so the type names the kind.
template <typename T>
const T* Find(const Samples& samples) {
  for (const auto& sample : samples) {
    if (const T* value = sample ? sample->Get<T>() : nullptr) return value;
  }
  return nullptr;
}

}  // namespace keldra::metrics::kind
