#pragma once

#include <string>
#include <vector>

// The one-shot commands an installation script or an administrator runs on the machine itself:
// `update` asks the release source and installs a newer release; `wait` waits until the local
// server answers; `join` joins the fresh local server to a cluster through its own setup
// endpoints and follows the replication until it is in step. `wait` and `join` only talk to the
// local server's HTTP API on the loopback address. Each returns the process's exit status.
namespace keldra::app::nodecli {

// Exit 10: an update is available and only a check was asked for.
inline constexpr int kUpdateAvailable = 10;

int RunUpdateCLI(bool check_only);
// Run as root by the package's unit before the server starts: installs a release the server
// staged in its data directory, verified again. Ends with 0 whatever it found (2 on bad
// arguments), so that the service always starts.
int RunInstallStagedCLI(const std::vector<std::string>& args);
int RunWaitCLI(const std::vector<std::string>& args);
int RunJoinCLI(const std::vector<std::string>& args);

// The port of ADDR: what follows its last ':', "8080" when there is none or nothing follows.
std::string defaultLocalPort(std::string_view addr);

// The message of a refused join's answer: its `error` (with `detail` in brackets), else the
// answer as text.
std::string joinErrorText(std::string_view body);

}  // namespace keldra::app::nodecli
