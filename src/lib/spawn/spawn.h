#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/base/result.h"

namespace keldra::spawn {

struct Spec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH unless it holds a slash
  std::string dir;                // working directory; empty: this process's
  std::vector<std::string> env;   // NAME=value, the whole environment of the program
  bool merge = true;              // standard error into the standard output's pipe
};

// A started program: its process (the leader of a group of its own, so that stopping the group
// ends whatever it started), the read ends of its output pipes (err is -1 when merged), and the
// errno of a start that failed (chdir or exec; the process has then exited with 127).
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  int start_errno = 0;
};

// Forks and starts the program with its input from /dev/null; the caller reads the pipes,
// closes them and reaps the process. Fails only when no process could be made.
Result<Child> Start(Spec spec);

}  // namespace keldra::spawn
