#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace keldra::sys {

// What the kernel's DRM class tells of one graphics card (<sys>/class/drm/cardN/device). Every
// figure is optional: most drivers offer only some of them (amdgpu offers all; i915, nouveau
// and virtual adapters few or none).
struct DrmCard {
  std::string card;                         // "card0"
  std::uint32_t vendor = 0;                 // PCI vendor id, 0x1002 for AMD
  std::uint32_t device = 0;                 // PCI device id
  std::optional<double> busy_percent;       // device/gpu_busy_percent
  std::optional<std::uint64_t> vram_used;   // device/mem_info_vram_used, bytes
  std::optional<std::uint64_t> vram_total;  // device/mem_info_vram_total
  std::optional<std::uint64_t> gtt_used;    // device/mem_info_gtt_used: system memory in use
  std::optional<std::uint64_t> gtt_total;   // device/mem_info_gtt_total
  std::optional<double> temperature_c;      // device/hwmon/hwmon*/temp1_input
  std::optional<double> power_w;            // device/hwmon/hwmon*/power1_average (or _input)

  friend bool operator==(const DrmCard&, const DrmCard&) = default;
};

// "card0", "card12": the primary nodes. Connectors ("card0-DP-1") and render nodes
// ("renderD128") name the same cards again and are not cards of their own.
bool IsDrmCardName(std::string_view name);

// A PCI id attribute ("0x1002\n") as a number.
std::optional<std::uint32_t> ParsePCIId(std::string_view text);

// The card directories (<sys>/class/drm/cardN), in card order, at most kMaxDrmCards.
inline constexpr std::size_t kMaxDrmCards = 16;
Result<std::vector<std::string>> ListDrmCards(std::string_view sys_root);

// Reads one card directory. Fails when the card has no PCI vendor id (a display-only
// framebuffer such as simpledrm has none), since such a card is no GPU to report.
Result<DrmCard> ReadDrmCard(const std::string& card_dir);

}  // namespace keldra::sys
