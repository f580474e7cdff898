/*
 * Starts a program as a child process, collects what it prints and turns its end into one result.
 * Run builds the arguments and environment, has ReadUntilClosed drain the output and, when a stop
 * is due, signal the child's group, and only then reaps the child with waitpid. The child is not
 * reaped here before that, so its pid still belongs to it while signals may be sent.
 */
#include "appbackup/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/strings.h"
#include "lib/env/env.h"
#include "lib/spawn/spawn.h"

namespace keldra::appbackup {

namespace {

constexpr auto kKillGrace = std::chrono::seconds(5);

// An entry without "=" is its own name, since find gives npos and substr then takes it whole;
// "A=b=c" gives "A".
std::string NameOf(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

// Reads the command's output until its end, stopping the command's group when the context ends
// or its time is up (SIGTERM, then SIGKILL after a grace); answers why it was stopped, if it was.
std::optional<Error> ReadUntilClosed(const Context& ctx, const Command& cmd, pid_t pid, int fd,
                                     std::string& output) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> term_sent;
  std::optional<Error> stop_reason;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Waking after 100 ms without output lets the checks below run while the child is silent.
    int r = ::poll(&p, 1, 100);
    if (r > 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) break;
      if (errno != EINTR && errno != EAGAIN) break;
    }
    auto now = std::chrono::steady_clock::now();
    // The first reason stands: once set, it is not replaced and SIGTERM is not sent again. If both
    // apply at once, the context's error wins over the limit.
    if (!stop_reason) {
      if (ctx.Done()) {
        stop_reason = ctx.Err().error();
      } else if (cmd.timeout && now - start >= *cmd.timeout) {
        stop_reason = Error(kErrDeadlineExceeded);
      }
      if (stop_reason) {
        ::kill(-pid, SIGTERM);
        term_sent = now;
      }
    } else if (term_sent && now - *term_sent >= kKillGrace) {
      ::kill(-pid, SIGKILL);
      // Clearing the time keeps SIGKILL to a single sending; the loop then reads on until the
      // output closes.
      term_sent.reset();
    }
  }
  return stop_reason;
}

}  // namespace

std::vector<std::string> MergedEnv(const std::vector<std::string>& overrides,
                                   const std::vector<std::string>& removed) {
  std::vector<std::string> out;
  auto replaced = [&](const std::string& name) {
    for (const auto& r : removed) {
      if (r == name) return true;
    }
    for (const auto& o : overrides) {
      if (NameOf(o) == name) return true;
    }
    return false;
  };
  for (std::string& entry : env::All()) {
    if (!replaced(NameOf(entry))) out.push_back(std::move(entry));
  }
  // Overrides go in even when their name is also in removed: removing A and overriding with "A=1"
  // leaves "A=1".
  for (const auto& o : overrides) out.push_back(o);
  return out;
}

CommandOutput SystemCommandRunner::Run(const Context& ctx, const Command& cmd) {
  CommandOutput result;
  std::vector<std::string> argv{cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  auto child = spawn::Start(
      {.argv = std::move(argv), .dir = cmd.dir, .env = cmd.env.empty() ? MergedEnv({}) : cmd.env});
  if (!child) {
    result.err = Fail(child.error());
    return result;
  }
  const pid_t pid = child->pid;
  const int out = child->out;
  std::optional<Error> stop_reason = ReadUntilClosed(ctx, cmd, pid, out, result.output);
  ::close(out);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.output = std::string(strings::Trim(result.output));
  // The order matters: a child that catches SIGTERM and exits 0 is still reported as stopped, with
  // exit_code left at -1.
  if (child->start_errno != 0) {
    result.err = Failf("start {}: {}", cmd.program, std::strerror(child->start_errno));
  } else if (stop_reason) {
    result.err = Fail(*stop_reason);
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    if (result.exit_code != 0) result.err = Failf("exit status {}", result.exit_code);
  } else if (WIFSIGNALED(status)) {
    result.err = Failf("signal: {}", ::strsignal(WTERMSIG(status)));
  }
  return result;
}

}  // namespace keldra::appbackup
