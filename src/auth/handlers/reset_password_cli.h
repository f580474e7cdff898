#pragma once

#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace keldra::auth::handlers {

// What the reset-password command talks to; tests replace the streams and the terminal.
struct ResetPasswordIO {
  std::ostream& out = std::cout;
  std::ostream& err = std::cerr;
  // Reads one line from the terminal without echoing it.
  std::function<Result<std::string>()> read_password;
  // File system root for the container check of the data directory rule.
  std::string root = "/";
  // The .env file to read ADDR and the data directory from (it never overrides the
  // environment).
  std::string env_file = ".env";
};

// `keldra reset-password <email> [new-password]`: asks the server running on this machine to set
// an account's password. `args` follow the command word. Returns the exit status: 0 done, 1 the
// server was unreachable or refused, 2 usage or an unreadable password.
int RunResetPasswordCLI(const std::vector<std::string>& args, std::string env_file);
int RunResetPasswordCLI(const std::vector<std::string>& args, const ResetPasswordIO& io);

// A line from fd with the terminal's echo turned off for the read (and restored after). Fails
// when fd is not a terminal, or at end of input before anything was typed.
Result<std::string> ReadPasswordNoEcho(int fd);

// The port the server listens on according to ADDR: what follows the host in "host:port",
// "8080" when that cannot be split or names no port.
std::string LocalResetPort(std::string_view addr);

}  // namespace keldra::auth::handlers
