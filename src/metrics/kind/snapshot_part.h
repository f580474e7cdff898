#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "metrics/kind/sample.h"
#include "metrics/kind/service.h"

namespace keldra::metrics::kind {

// A kind's share of every collection of this machine: it takes the kind's sample and stores one
// for a host. The collection calls several parts at once, and a part may serve two collections
// at a time, so parts must be safe for concurrent use.
class SnapshotPart {
 public:
  virtual ~SnapshotPart() = default;
  // The kind as the collection's log lines name it (module=...).
  virtual std::string_view Name() const = 0;
  // This machine's sample now.
  virtual Result<std::shared_ptr<const Sample>> Collect(const Context& ctx) = 0;
  // The storing of the kind's sample among `samples` as the host's newest; empty when there is
  // no such sample, or one not worth storing. The work refers to `samples`, which must outlive
  // it.
  virtual std::function<Status(const Context&)> Saver(const Samples& samples,
                                                      std::uint64_t host_id) = 0;
};

// What a part of samples T is made of.
template <typename T>
struct PartFunctions {
  std::function<Result<T>(const Context&)> collect;
  std::function<Status(const Context&, const T&, std::uint64_t host_id)> save;
  Sample::Writer<T> add_to = nullptr;
  // Only samples it accepts are stored; every sample when null.
  bool (*worth_storing)(const T&) = nullptr;
};

template <typename T>
class FunctionPart final : public SnapshotPart {
 public:
  FunctionPart(std::string name, PartFunctions<T> fns)
      : name_(std::move(name)), fns_(std::move(fns)) {}

  std::string_view Name() const override { return name_; }

  Result<std::shared_ptr<const Sample>> Collect(const Context& ctx) override {
    auto value = fns_.collect(ctx);
    if (!value) return Fail(std::move(value.error()));
    return Sample::Of<T>(std::move(*value), fns_.add_to);
  }

  std::function<Status(const Context&)> Saver(const Samples& samples,
                                              std::uint64_t host_id) override {
    const T* value = Find<T>(samples);
    if (!value || (fns_.worth_storing && !fns_.worth_storing(*value))) return {};
    return [this, value, host_id](const Context& ctx) { return fns_.save(ctx, *value, host_id); };
  }

 private:
  const std::string name_;
  const PartFunctions<T> fns_;
};

template <typename T>
std::unique_ptr<SnapshotPart> NewPart(std::string name, PartFunctions<T> fns) {
  return std::make_unique<FunctionPart<T>>(std::move(name), std::move(fns));
}

// The part of a kind whose service is the generic one: it collects and stores through it.
template <typename T, typename H>
std::unique_ptr<SnapshotPart> NewServicePart(std::string name, KindService<T, H>& service,
                                             Sample::Writer<T> add_to,
                                             bool (*worth_storing)(const T&) = nullptr) {
  return NewPart<T>(
      std::move(name),
      {.collect = [&service](const Context& ctx) { return service.Collect(ctx); },
       .save = [&service](const Context& ctx, const T& sample,
                          std::uint64_t host_id) { return service.Save(ctx, sample, host_id); },
       .add_to = add_to,
       .worth_storing = worth_storing});
}

}  // namespace keldra::metrics::kind
