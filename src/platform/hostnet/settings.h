#pragma once

#include <functional>
#include <string>

namespace keldra::platform::hostnet {

// Where the host's trees are seen from inside a container (HOST_PROC, HOST_SYS); blanks around
// do not count. Empty when not set, and then this process's own namespace is the machine's.
struct HostTrees {
  std::string proc;
  std::string sys;
};

// Filled by the configuration loader; the view asks it at every rebuild, so that it always sees
// the environment as it is then.
using HostTreesSource = std::function<HostTrees()>;

}  // namespace keldra::platform::hostnet
