#pragma once

#include <functional>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "platform/settings/row.h"

namespace keldra::auth::handlers {

// Where the server on this machine is, as configured.
struct LocalServer {
  std::string addr = ":8080";  // ADDR
  std::string data_dir;        // KELDRA_DATA_DIR as set; empty when not set
};

// What the command is told by the environment, filled by the configuration loader.
struct ResetPasswordSettings {
  // KELDRA_NEW_PASSWORD as the command started, before any env file was read; empty: ask.
  std::string new_password;
  // Reads the env file (which never overrides the environment), then where the server is. Asked
  // once the password is known; without it the server is looked for at the defaults.
  std::function<LocalServer()> local_server;
};

// What the reset-password command talks to; tests replace the streams and the terminal.
struct ResetPasswordIO {
  std::ostream& out = std::cout;
  std::ostream& err = std::cerr;
  // Reads one line from the terminal without echoing it.
  std::function<Result<std::string>()> read_password;
  // File system root for the container check of the data directory rule.
  std::string root = "/";
  ResetPasswordSettings settings;
};

// `keldra reset-password <email> [new-password]`: asks the server running on this machine to set
// an account's password. `args` follow the command word. Returns the exit status: 0 done, 1 the
// server was unreachable or refused, 2 usage or an unreadable password.
int RunResetPasswordCLI(const std::vector<std::string>& args, ResetPasswordSettings settings);
int RunResetPasswordCLI(const std::vector<std::string>& args, const ResetPasswordIO& io);

// Wrapped by ReadPasswordNoEcho's error when fd is no terminal (a script, a service, a pipe):
// nothing could be typed there without showing it.
inline const Sentinel kErrNoTerminal{"standard input is not a terminal"};

// A line from fd with the terminal's echo turned off for the read (and restored after). Fails
// when fd is not a terminal (kErrNoTerminal), or at end of input before anything was typed.
Result<std::string> ReadPasswordNoEcho(int fd);

// The port the server listens on according to ADDR: what follows the host in "host:port",
// "8080" when that cannot be split or names no port.
std::string LocalResetPort(std::string_view addr);

// The rows that fill this record from the environment, each naming the member it fills.
std::span<const platform::settings::Setting> SettingRows();

}  // namespace keldra::auth::handlers
