#include "app/modules/modules.h"

#include <vector>

#include "module/module.h"

namespace keldra::app::modules {

std::span<const module::Entry> Listed() {
  static const std::vector<module::Entry> entries = {
      // One line per subsystem, in build order: its folder's ModuleEntry().
  };
  return entries;
}

}  // namespace keldra::app::modules
