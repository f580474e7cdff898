#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/log/logger.h"
#include "lib/sys/drm.h"
#include "metrics/gpu/entities.h"
#include "metrics/kind/service.h"

namespace keldra::metrics::gpu {

// Where the adapters and their figures come from; an empty list is a valid answer (a machine
// without a GPU, or one whose driver tells nothing).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::vector<GPUDevice> read(const Context& ctx) = 0;
};

// "amd", "apple", "nvidia", "arm", "intel" or "other" by PCI vendor id; none for Microsoft's
// (0x1414) software and virtual adapters, which are never listed.
std::optional<std::string> vendorOf(std::uint32_t vendor_id);

// The device a DRM card stands for. A card with at least 1 GiB of its own memory is discrete;
// any other is integrated, reporting the system memory it has mapped (GTT) as shared memory.
// Usage is the driver's busy percent, clamped to 0..100; unknown when the driver has none.
std::optional<GPUDevice> DeviceFromDrmCard(const sys::DrmCard& card);

// Reads the kernel's DRM class (/sys/class/drm/cardN/device). Only cards whose driver gives a
// busy percent or a memory figure are listed (amdgpu does; i915, nouveau and virtual display
// adapters give neither and are left out). The card list is renewed at most once a minute.
class DrmReader final : public Reader {
 public:
  static constexpr std::chrono::seconds kCardsMaxAge{60};

  explicit DrmReader(std::string sys_root, const Clock& clock = SystemClock());
  std::vector<GPUDevice> read(const Context& ctx) override;

 private:
  std::string sys_root_;
  const Clock& clock_;
  std::optional<std::vector<std::string>> cards_;
  Clock::TimePoint cards_at_;
};

// The sample of a device list: discrete adapters first, then by name; the overall usage is the
// busiest adapter's (none when no adapter has a usage).
GPUMetric summarize(std::vector<GPUDevice> devices);

// Collects the GPU sample; never fails. Readings are serialised, so a reader need not guard
// itself.
class Collector final : public metrics::kind::Collector<GPUMetric> {
 public:
  Collector(log::Logger logger, std::unique_ptr<Reader> reader);

  Result<GPUMetric> Collect(const Context& ctx) override;

 private:
  log::Logger logger_;
  std::mutex mu_;
  std::unique_ptr<Reader> r_;
};

}  // namespace keldra::metrics::gpu
