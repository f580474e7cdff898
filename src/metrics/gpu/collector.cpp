/*
 * Turns the kernel's DRM cards into GPU samples. Collector::Collect takes its lock, has the reader
 * list the devices and hands them to summarize, which orders them and picks the overall usage.
 * DrmReader keeps the card directories between readings but reads the figures in them anew each
 * time, and DeviceFromDrmCard decides whether a card is reported and as what kind.
 */
#include "metrics/gpu/collector.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace keldra::metrics::gpu {
namespace {

constexpr std::uint64_t kDiscreteMemory = 1ull << 30;

std::string_view VendorLabel(std::string_view vendor) {
  if (vendor == "amd") return "AMD";
  if (vendor == "nvidia") return "NVIDIA";
  if (vendor == "intel") return "Intel";
  if (vendor == "apple") return "Apple";
  if (vendor == "arm") return "Arm";
  return "Unknown";
}

}  // namespace

// None and "other" differ: none makes DeviceFromDrmCard drop the adapter, while "other" keeps it
// under the label "Unknown".
std::optional<std::string> vendorOf(std::uint32_t vendor_id) {
  switch (vendor_id) {
    case 0x1414:
      return std::nullopt;
    case 0x1002:
    case 0x1022:
      return "amd";
    case 0x106B:
      return "apple";
    case 0x10DE:
      return "nvidia";
    case 0x13B5:
      return "arm";
    case 0x8086:
      return "intel";
    default:
      return "other";
  }
}

std::optional<GPUDevice> DeviceFromDrmCard(const sys::DrmCard& card) {
  auto vendor = vendorOf(card.vendor);
  if (!vendor) return std::nullopt;
  // Presence counts, not value: a busy percent of 0 keeps the card, while a temperature or power
  // figure alone does not.
  if (!card.busy_percent && !card.vram_total && !card.gtt_total) return std::nullopt;
  GPUDevice d;
  // The kernel gives ids, not marketing names; the ids identify the model exactly.
  d.Name = fmt::format("{} GPU {:04x}:{:04x}", VendorLabel(*vendor), card.vendor, card.device);
  d.Vendor = *vendor;
  d.Source = "drm";
  // The bound is inclusive, so exactly 1073741824 bytes is discrete, and a missing total falls to
  // the integrated branch.
  if (card.vram_total && *card.vram_total >= kDiscreteMemory) {
    d.Kind = "discrete";
    d.MemoryTotal = *card.vram_total;
    d.MemoryUsed = card.vram_used.value_or(0);
  } else {
    d.Kind = "integrated";
    if (card.gtt_total) {
      d.MemoryTotal = *card.gtt_total;
      d.MemoryUsed = card.gtt_used.value_or(0);
      d.MemoryShared = true;
    }
  }
  if (card.busy_percent) d.UsagePercent = std::clamp(*card.busy_percent, 0.0, 100.0);
  d.TemperatureC = card.temperature_c.value_or(0);
  d.PowerW = card.power_w.value_or(0);
  return d;
}

DrmReader::DrmReader(std::string sys_root, const Clock& clock)
    : sys_root_(std::move(sys_root)), clock_(clock) {}

std::vector<GPUDevice> DrmReader::read(const Context&) {
  Clock::TimePoint now = clock_.Now();
  // The last test renews the list when the clock has gone backwards; otherwise the age would be
  // negative and the old list would stay until the clock caught up.
  if (!cards_ || now - cards_at_ >= kCardsMaxAge || now < cards_at_) {
    // A machine without the class has no GPU to report; that answer is kept for a minute too.
    auto listed = sys::ListDrmCards(sys_root_);
    cards_ = listed ? std::move(*listed) : std::vector<std::string>{};
    cards_at_ = now;
  }
  std::vector<GPUDevice> out;
  for (const std::string& dir : *cards_) {
    auto card = sys::ReadDrmCard(dir);
    if (!card) continue;
    if (auto d = DeviceFromDrmCard(*card)) out.push_back(std::move(*d));
  }
  return out;
}

GPUMetric summarize(std::vector<GPUDevice> devices) {
  // Stable, so identical cards, which share one name, keep the reader's order and with it their
  // position in the sample.
  std::stable_sort(devices.begin(), devices.end(), [](const GPUDevice& a, const GPUDevice& b) {
    bool da = a.Kind == "discrete", db = b.Kind == "discrete";
    if (da != db) return da;
    return a.Name < b.Name;
  });
  GPUMetric m;
  for (const GPUDevice& d : devices) {
    if (d.UsagePercent && (!m.UsagePercent || *d.UsagePercent > *m.UsagePercent)) {
      m.UsagePercent = d.UsagePercent;
    }
  }
  m.GPUs = std::move(devices);
  return m;
}

Collector::Collector(log::Logger logger, std::unique_ptr<Reader> reader)
    : logger_(std::move(logger)), r_(std::move(reader)) {}

Result<GPUMetric> Collector::Collect(const Context& ctx) {
  // DrmReader changes its cached list and time without a lock of its own, so read must stay under
  // this one.
  std::lock_guard lock(mu_);
  std::vector<GPUDevice> devices = r_->read(ctx);
  logger_.Debug("GPU metrics collected", {{"gpus", devices.size()}});
  return summarize(std::move(devices));
}

}  // namespace keldra::metrics::gpu
