#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/settings/row.h"

namespace keldra::platform::settings {

// The variables as the running server sees them now: a value a settings change wrote while it
// runs, else the environment's. A subsystem whose settings must follow such a change without a
// restart binds its record over this view from its own rows, and reads the record afresh at each
// use; the configuration loader alone knows where the texts come from.
class Live {
 public:
  // The variable's text now; nullopt when unset.
  using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

  explicit Live(Lookup lookup) : lookup_(std::move(lookup)) {}

  // The record that `rows` fill, read again at every call. `rows` must outlive the source (a
  // subsystem's table of rows lives as long as the program); the source may outlive the view.
  template <class Record>
  std::function<Record()> Source(std::span<const Setting> rows) const {
    return [lookup = lookup_, rows] {
      Record record;
      Fill(record, rows, lookup);
      return record;
    };
  }

 private:
  Lookup lookup_;
};

}  // namespace keldra::platform::settings
