/*
 * Runs the reset-password command as a client of the server on the same machine. It settles the
 * email and password first, then asks where the server is, reads the secret from its data
 * directory and posts everything to the loopback address. The server makes the change; this side
 * turns each failure into a message on the error stream and an exit status. The terminal reader
 * and the port parser are separate functions that the command calls on the way.
 */
#include "auth/handlers/reset_password_cli.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/handlers/local_reset.h"
#include "lib/base/strings.h"
#include "lib/httpclient/httpclient.h"
#include "platform/dockerenv/dockerenv.h"
#include "platform/envvars/names.h"

namespace keldra::auth::handlers {

namespace {

// The server's reason from its error answer ({"code": …, "error": "…"}), not the JSON around it;
// an answer of another shape is shown as it came.
std::string ReasonOf(std::string_view body) {
  // With exceptions off, a body that is not JSON parses to a discarded value, which is no object,
  // so the trimmed text is returned.
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_object()) {
    for (const char* key : {"error", "message"}) {
      if (auto it = answer.find(key); it != answer.end() && it->is_string()) {
        return it->get<std::string>();
      }
    }
  }
  return std::string(strings::Trim(body));
}

constexpr std::string_view kDefaultPort = "8080";
constexpr char kNewPasswordVariable[] = "KELDRA_NEW_PASSWORD";
constexpr auto kRequestTimeout = std::chrono::seconds(15);

// The password prompt ends without a newline, so it is flushed to be visible before the read
// blocks.
void Print(std::ostream& out, std::string_view text) {
  out << text;
  out.flush();
}

}  // namespace

// ":8080" gives "8080" and "[::1]:9000" gives "9000", while a bare "::1" has two colons and falls
// back to the default. The port is not checked to be a number.
std::string LocalResetPort(std::string_view addr) {
  std::string_view port;
  if (addr.starts_with('[')) {
    std::size_t close = addr.find(']');
    // The length test comes before the index, so "[::1]" with nothing after the bracket is not
    // read past its end.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::string(kDefaultPort);
    }
    port = addr.substr(close + 2);
  } else {
    std::size_t colon = addr.rfind(':');
    // No colon, or more than one outside brackets, is not host:port.
    if (colon == std::string_view::npos ||
        addr.substr(0, colon).find(':') != std::string_view::npos) {
      return std::string(kDefaultPort);
    }
    port = addr.substr(colon + 1);
  }
  if (port.empty() || port.find_first_of("[]") != std::string_view::npos) {
    return std::string(kDefaultPort);
  }
  return std::string(port);
}

Result<std::string> ReadPasswordNoEcho(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    if (errno == ENOTTY) return Fail(kErrNoTerminal);
    return Failf("{}", std::strerror(errno));
  }
  termios quiet = saved;
  // Only echo is turned off. ICANON keeps the terminal's line editing, ISIG its interrupt keys,
  // and ICRNL turns the carriage return from Enter into the newline the loop waits for.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return Failf("{}", std::strerror(errno));

  std::string line;
  // Kept aside because restoring the terminal may overwrite errno.
  int read_errno = 0;
  bool eof = false;
  // Every way out of the loop is a break, so the saved terminal settings are put back before a
  // result or an error is returned. Reading one byte at a time leaves input after the newline
  // unread.
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_errno = errno;
      break;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  ::tcsetattr(fd, TCSANOW, &saved);
  if (read_errno != 0) return Failf("{}", std::strerror(read_errno));
  // Text typed before end of input still counts as the password. A bare Enter is not an error here
  // and returns an empty string.
  if (eof && line.empty()) return Failf("EOF");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int RunResetPasswordCLI(const std::vector<std::string>& args, ResetPasswordSettings settings) {
  return RunResetPasswordCLI(args, ResetPasswordIO{
                                       .read_password = [] { return ReadPasswordNoEcho(0); },
                                       .settings = std::move(settings),
                                   });
}

// The password is settled before local_server is called, since that call may read the env file.
// Bad usage or an unreadable password returns 2; failures from the secret file onward return 1,
// except a body that cannot be encoded, which returns 2.
int RunResetPasswordCLI(const std::vector<std::string>& args, const ResetPasswordIO& io) {
  if (args.empty() || strings::Trim(args[0]).empty()) {
    Print(io.err, "usage: keldra reset-password <email> [new-password]\n");
    return 2;
  }
  const std::string email(strings::Trim(args[0]));

  std::string password;
  // The argument wins over the setting, and the prompt is the last resort.
  if (args.size() > 1) {
    password = args[1];
  } else if (!io.settings.new_password.empty()) {
    password = io.settings.new_password;
  } else {
    Print(io.err, fmt::format("New password for {}: ", email));
    // Calling an empty std::function would throw, so a missing reader becomes an ordinary error.
    auto typed = io.read_password ? io.read_password() : Result<std::string>(Failf("no terminal"));
    // The user's Enter was not echoed, so the line is ended here.
    Print(io.err, "\n");
    if (!typed) {
      std::string why = typed.error().Message();
      if (typed.error().Is(kErrNoTerminal)) {
        why = fmt::format("{}; give the new password as the second argument or in {}", why,
                          kNewPasswordVariable);
      }
      Print(io.err, fmt::format("could not read password: {}\n", why));
      return 2;
    }
    password = std::move(*typed);
  }

  // Without a callback the defaults apply: ":8080" gives port 8080, and the empty data_dir leaves
  // the choice to DataDir.
  const LocalServer server = io.settings.local_server ? io.settings.local_server() : LocalServer{};
  const std::string port = LocalResetPort(strings::Trim(server.addr));

  // The server only takes the request from someone who can read its data directory.
  const std::string data_dir = platform::dockerenv::DataDir(server.data_dir, io.root);
  auto secret = ReadLocalResetSecret(data_dir);
  if (!secret) {
    Print(io.err,
          fmt::format("could not read the local reset secret ({}) — run this as the user keldra "
                      "runs as, on its machine; set {} if its data directory is elsewhere\n",
                      secret.error().Message(), platform::envvars::kDataDir));
    return 1;
  }

  std::string body;
  // dump() throws on a string that is not valid UTF-8, which a command-line argument or typed line
  // can contain.
  try {
    body = nlohmann::json{{"email", email}, {"new_password", password}}.dump();
  } catch (const nlohmann::json::exception&) {
    Print(io.err, "could not read password: not valid UTF-8\n");
    return 2;
  }
  auto resp = httpclient::Do({
      .method = "POST",
      .url = "http://127.0.0.1:" + port + "/api/v1/auth/local-reset",
      .headers = {{"Content-Type", "application/json"},
                  {std::string(kLocalHeader), "1"},
                  {std::string(kLocalSecretHeader), *secret}},
      .body = std::move(body),
      .timeout = kRequestTimeout,
      .use_env_proxy = false,
  });
  // No answer came back at all; a refusal by the server is handled by the status check below.
  if (!resp) {
    Print(io.err, fmt::format("keldra is not reachable on 127.0.0.1:{} ({}) — it must be running; "
                              "set {} if it listens elsewhere\n",
                              port, resp.error().Message(), platform::envvars::kAddr));
    return 1;
  }
  if (resp->status != 200) {
    Print(io.err, fmt::format("reset failed ({}): {}\n", resp->status_text, ReasonOf(resp->body)));
    return 1;
  }
  Print(io.out,
        fmt::format("password for {} has been reset (replicated through the cluster)\n", email));
  return 0;
}

std::span<const platform::settings::Setting> SettingRows() {
  using namespace platform::settings;
  using enum Type;
  // Static storage keeps the rows alive after the function returns, which the returned span
  // depends on.
  static constexpr auto kRows = std::to_array<Setting>({
      {kNewPasswordVariable, kText, "", Into<&ResetPasswordSettings::new_password>(),
       "the new password for keldra reset-password when none is given on the command line"},
  });
  return kRows;
}

}  // namespace keldra::auth::handlers
