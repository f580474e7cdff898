/*
 * Declares this module's single settings row, which binds METRICS_RETENTION_DAYS to retention_days
 * with a default of 30.
 */
#include <array>

#include "app/collectionloop/module.h"

namespace keldra::app::collectionloop {

std::span<const platform::settings::Setting> SettingRows() {
  using namespace platform::settings;
  // Static, so the returned span stays valid.
  static constexpr auto kRows = std::to_array<Setting>({
      {"METRICS_RETENTION_DAYS", Type::kCount, "30", Into<&Settings::retention_days>(),
       "days metric rows are kept"},
  });
  return kRows;
}

}  // namespace keldra::app::collectionloop
