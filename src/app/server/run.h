#pragma once

#include <string>
#include <vector>

namespace keldra::app::server {

// The server's whole life: flags, configuration, logger, and (as the server grows) everything
// it starts and stops. `args` are the arguments after the program name. Returns the process's
// exit status.
int Run(const std::string& program, const std::vector<std::string>& args);

}  // namespace keldra::app::server
