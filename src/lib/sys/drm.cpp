/*
 * Finds graphics cards in the sysfs DRM class and reads their ids, load, memory and sensor
 * figures. ListDrmCards turns directory names into ordered paths; a caller hands one of them to
 * ReadDrmCard, which reads the attributes under its device directory and lets ReadHwmon add
 * temperature and power. A missing class directory or vendor id is an error, while the other
 * attributes may be absent and then leave their fields at the defaults. Nothing is kept between
 * calls.
 */
#include "lib/sys/drm.h"

#include <algorithm>
#include <charconv>

#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "lib/sys/fs.h"
#include "lib/sys/hwmon.h"

namespace keldra::sys {
namespace {

// A file that cannot be read and one that is not a plain decimal number both give nothing, so
// callers cannot tell the two apart.
std::optional<std::uint64_t> U64Attr(const std::string& path) {
  auto text = ReadTrimmed(path);
  if (!text) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> CardNumber(std::string_view name) {
  if (!name.starts_with("card") || name.size() == 4) return std::nullopt;
  std::string_view digits = name.substr(4);
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The digits must reach the end of the name: "card0-DP-1" parses as 0 but stops at the dash, and
  // is refused.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// The first hwmon chip of the device, where amdgpu and nouveau put temperature and power.
void ReadHwmon(const std::string& device_dir, DrmCard& card) {
  std::string hwmon_dir = path::Join(device_dir, "hwmon");
  auto chips = ListDir(hwmon_dir);
  if (!chips || chips->empty()) return;
  // ListDir sorts by text, so among several chips "hwmon10" comes before "hwmon2".
  std::string chip = path::Join(hwmon_dir, chips->front());
  if (auto t = ReadTrimmed(path::Join(chip, "temp1_input"))) card.temperature_c = ParseMilli(*t);
  // Power in microwatts: the averaged figure where the driver has one.
  for (const char* attr : {"power1_average", "power1_input"}) {
    // A figure that does not parse also moves on to the next attribute. 85000000 microwatts become
    // 85 W.
    if (auto p = U64Attr(path::Join(chip, attr))) {
      card.power_w = static_cast<double>(*p) / 1e6;
      break;
    }
  }
}

}  // namespace

bool IsDrmCardName(std::string_view name) { return CardNumber(name).has_value(); }

std::optional<std::uint32_t> ParsePCIId(std::string_view text) {
  text = strings::Trim(text);
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  // Eight hex digits fill 32 bits. A bare "0x" is empty by now.
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

Result<std::vector<std::string>> ListDrmCards(std::string_view sys_root) {
  std::string class_dir = path::Join(sys_root, "class/drm");
  auto names = ListDir(class_dir);
  if (!names) return Fail(names.error());
  std::vector<std::pair<std::uint32_t, std::string>> cards;
  for (const std::string& n : *names) {
    if (auto num = CardNumber(n)) cards.emplace_back(*num, n);
  }
  // Sorting by number puts card2 before card10, which text order would reverse. It has to precede
  // the cut, so that the highest numbers are the ones dropped.
  std::sort(cards.begin(), cards.end());
  if (cards.size() > kMaxDrmCards) cards.resize(kMaxDrmCards);
  std::vector<std::string> out;
  for (auto& [num, name] : cards) out.push_back(path::Join(class_dir, name));
  return out;
}

Result<DrmCard> ReadDrmCard(const std::string& card_dir) {
  std::string device = path::Join(card_dir, "device");
  auto vendor_text = ReadTrimmed(path::Join(device, "vendor"));
  if (!vendor_text) return Fail(vendor_text.error());
  auto vendor = ParsePCIId(*vendor_text);
  if (!vendor) return Failf("{}: malformed vendor id", card_dir);
  DrmCard card;
  std::string clean = path::Clean(card_dir);
  // Without a slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole string.
  card.card = clean.substr(clean.rfind('/') + 1);
  card.vendor = *vendor;
  // Unlike the vendor, an unreadable or malformed device id is tolerated and stays 0.
  if (auto d = ReadTrimmed(path::Join(device, "device"))) card.device = ParsePCIId(*d).value_or(0);
  if (auto busy = U64Attr(path::Join(device, "gpu_busy_percent"))) {
    card.busy_percent = static_cast<double>(*busy);
  }
  card.vram_used = U64Attr(path::Join(device, "mem_info_vram_used"));
  card.vram_total = U64Attr(path::Join(device, "mem_info_vram_total"));
  card.gtt_used = U64Attr(path::Join(device, "mem_info_gtt_used"));
  card.gtt_total = U64Attr(path::Join(device, "mem_info_gtt_total"));
  ReadHwmon(device, card);
  return card;
}

}  // namespace keldra::sys
