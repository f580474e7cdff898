/*
 * Holds the one ordered list of subsystem entries and derives from it the tables a database switch
 * carries and those whose rows belong to a host. Both walk the same list, so a subsystem added
 * there reaches them without further change, and its position also sets the order of its tables.
 */
#include "app/modules/modules.h"

#include <utility>
#include <vector>

#include "app/accounts/module.h"
#include "app/backups/module.h"
#include "app/clusternode/module.h"
#include "app/collectionloop/module.h"
#include "app/gateway/module.h"
#include "app/hostmetrics/module.h"
#include "app/hosts/module.h"
#include "app/integrations/module.h"
#include "app/netbirdmesh/module.h"
#include "app/netbirdpublish/module.h"
#include "app/netbirdwatch/module.h"
#include "app/selfupdate/module.h"
#include "module/entry.h"

namespace keldra::app::modules {

std::span<const module::Entry> Listed() {
  // Built once and kept, since the span returned points into it. A module goes after those whose
  // services it looks up while being built.
  static const std::vector<module::Entry> entries = {
      // One line per subsystem, in build order: its folder's ModuleEntry().
      hostmetrics::ModuleEntry(),
      hosts::ModuleEntry(),
      accounts::ModuleEntry(),
      integrations::ModuleEntry(),
      backups::ModuleEntry(),
      collectionloop::ModuleEntry(),
      selfupdate::ModuleEntry(),
      netbirdwatch::ModuleEntry(),
      netbirdmesh::ModuleEntry(),
      gateway::ModuleEntry(),
      netbirdpublish::ModuleEntry(),
      // The last: it finds every module before it.
      clusternode::ModuleEntry(),
  };
  return entries;
}

std::vector<module::CarriedTable> CarriedTables() {
  std::vector<module::CarriedTable> out;
  for (const module::Entry& entry : Listed()) {
    // A subsystem with no tables to carry leaves this unset.
    if (entry.carried == nullptr) continue;
    for (module::CarriedTable& t : entry.carried()) out.push_back(std::move(t));
  }
  return out;
}

cluster::hosts::HostOwnedList HostOwnedTables() {
  // The entries declare into a registry local to this call, and the host-owned tables are then
  // collected from it.
  module::Services declared;
  module::DeclareAll(Listed(), declared);
  return {declared.Contributions<cluster::hosts::HostOwnedTable>()};
}

}  // namespace keldra::app::modules
