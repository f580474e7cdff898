#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"

// Runs the outside programs of a job (docker, docker compose, restic) as child processes with
// their standard output and error collected together. The child runs in a process group of
// its own, so that cancelling the job (its context or a command's limit) ends the whole tree.
namespace keldra::appbackup {

struct Command {
  std::string program;  // a path, or a name looked up on PATH
  std::vector<std::string> args;
  // The whole environment of the child ("NAME=value"); empty: this process's.
  std::vector<std::string> env;
  std::string dir;  // working directory; empty: this process's
  std::optional<std::chrono::nanoseconds> timeout;
};

struct CommandOutput {
  std::string output;  // standard output and standard error together, trimmed
  int exit_code = -1;  // -1 when it did not start or was killed
  Status err;  // "exit status N", "signal: killed", the context's error, or the start failure
};

// Where commands go: the system's, or a recorder in tests.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandOutput Run(const Context& ctx, const Command& cmd) = 0;
};

class SystemCommandRunner : public CommandRunner {
 public:
  CommandOutput Run(const Context& ctx, const Command& cmd) override;
};

// This process's environment with `overrides` ("NAME=value") replacing variables of the same
// name and `removed` names dropped.
std::vector<std::string> MergedEnv(const std::vector<std::string>& overrides,
                                   const std::vector<std::string>& removed = {});

}  // namespace keldra::appbackup
