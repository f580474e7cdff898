/*
 * Runs docker and docker compose as child processes, and reads or rewrites single keys of env
 * files. The command methods of ExecRunner build an argument vector and hand it to RunCommand,
 * which starts the process, drains its pipes into bounded buffers, watches its limit and context,
 * and reaps it. They read the stack directory and project from opts_ at each call, so a retarget
 * affects later commands. The env-file functions share no state with the runner.
 */
#include "deploy/controller/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "deploy/compose/settings.h"
#include "deploy/state/files.h"
#include "lib/base/strings.h"
#include "lib/env/env.h"
#include "lib/spawn/spawn.h"

namespace keldra::deploy::controller {

namespace {

using SteadyClock = std::chrono::steady_clock;

void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// Reads what is there without waiting; false once the pipe is closed.
bool Drain(int fd, LimitedBuffer& into) {
  // The descriptor must be non-blocking, or the read after the last available byte would hang the
  // caller's loop. Bytes beyond the buffer's maximum are still read and dropped, so the writer
  // does not stall on a full pipe.
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.Write(std::string_view(buf, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // An empty but open pipe gives EAGAIN and counts as open; end of file (n is 0) and other read
    // errors count as closed.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Compose fills the stack file's variables from its environment before the stack's .env: what
// the controller holds for itself must not become the stack's. Its memory limit is its own, and
// the server recreated with it would run under the controller's 128 MiB.
std::vector<std::string> ComposeEnv() {
  std::vector<std::string> out;
  for (std::string& entry : env::All()) {
    // The '=' is part of the match, so a variable whose name merely starts the same way is kept.
    if (!entry.starts_with(std::string(kImageVariable) + "=") &&
        !entry.starts_with("KELDRA_MEMORY_LIMIT=")) {
      out.push_back(std::move(entry));
    }
  }
  return out;
}

std::string Trimmed(std::string_view s) { return std::string(strings::Trim(s)); }

}  // namespace

std::size_t LimitedBuffer::Write(std::string_view bytes) {
  if (b_.size() < max_) b_.append(bytes.substr(0, max_ - b_.size()));
  return bytes.size();
}

ExecResult RunCommand(const ExecSpec& spec) {
  ExecResult result;
  auto child = spawn::Start({.argv = spec.argv,
                             .dir = spec.dir,
                             .env = spec.env ? *spec.env : env::All(),
                             .merge = spec.merge});
  if (!child) {
    result.status = Fail(child.error());
    return result;
  }
  const pid_t pid = child->pid;
  const int out = child->out, err = child->err;
  for (int fd : {out, err}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  LimitedBuffer out_buf(spec.out_max), err_buf(spec.err_max);
  const auto start = SteadyClock::now();
  bool out_open = true, err_open = err >= 0;
  int status = 0;
  bool reaped = false;
  std::string why_killed;
  // Each pass waits at most 50 ms in poll, so the exit, the context and the limit are looked at
  // even while the process writes nothing.
  while (out_open || err_open) {
    pollfd p[2];
    nfds_t n = 0;
    if (out_open) p[n++] = {out, POLLIN, 0};
    if (err_open) p[n++] = {err, POLLIN, 0};
    (void)::poll(p, n, 50);
    if (out_open) out_open = Drain(out, out_buf);
    if (err_open) err_open = Drain(err, err_buf);
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) {
      // Whatever the process wrote is in the pipes now; a child it left behind that holds them
      // open is not waited for.
      reaped = true;
      if (out_open) Drain(out, out_buf);
      if (err_open) Drain(err, err_buf);
      break;
    }
    // The kill is sent once, and the loop then goes on draining and reaping. The context is asked
    // before the limit, so its message wins when both have ended.
    if (why_killed.empty()) {
      if (spec.ctx && spec.ctx->Done()) {
        why_killed = spec.ctx->Err().error().Message();
      } else if (spec.limit && SteadyClock::now() - start >= *spec.limit) {
        why_killed = "time limit reached";
      }
      // A negative pid signals the whole process group, so children that stayed in it die too.
      if (!why_killed.empty()) ::kill(-pid, SIGKILL);
    }
  }
  CloseAll({out, err});
  // Both pipes can close before the exit was seen; the status is then collected here, and a wait
  // interrupted by a signal is repeated.
  if (!reaped) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  result.out = out_buf.String();
  result.err = err_buf.String();
  result.killed = !why_killed.empty();
  // A process killed above also satisfies WIFSIGNALED, so killed is tested first to get the reason
  // into the message, as in "signal: killed (time limit reached)".
  if (child->start_errno != 0) {
    result.status = Failf("exec: \"{}\": {}", spec.argv[0], std::strerror(child->start_errno));
  } else if (result.killed) {
    result.status = Failf("signal: killed ({})", why_killed);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.status = Failf("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    result.status = Failf("signal: {}", ::strsignal(WTERMSIG(status)));
  }
  return result;
}

CommandResult ExecRunner::compose(const std::vector<std::string>& args) {
  std::vector<std::string> argv{opts_.program,         "compose",      "-p", opts_.project,
                                "--project-directory", opts_.stack_dir};
  argv.insert(argv.end(), args.begin(), args.end());
  ExecResult r = RunCommand({.argv = std::move(argv),
                             .dir = opts_.stack_dir,
                             .env = ComposeEnv(),
                             .limit = opts_.compose_limit,
                             .ctx = &opts_.stop});
  return {Trimmed(r.out), r.status};
}

CommandResult ExecRunner::docker(const std::vector<std::string>& args) {
  std::vector<std::string> argv{opts_.program};
  argv.insert(argv.end(), args.begin(), args.end());
  ExecResult r = RunCommand({.argv = std::move(argv),
                             .dir = opts_.stack_dir,
                             .limit = opts_.docker_limit,
                             .ctx = &opts_.stop});
  return {Trimmed(r.out), r.status};
}

CommandResult ExecRunner::dockerFor(std::chrono::nanoseconds limit,
                                    const std::vector<std::string>& args) {
  std::vector<std::string> argv{opts_.program};
  argv.insert(argv.end(), args.begin(), args.end());
  // No context is passed, so the end of opts_.stop does not kill this command.
  ExecResult r = RunCommand({.argv = std::move(argv), .dir = opts_.stack_dir, .limit = limit});
  return {Trimmed(r.out), r.status};
}

CommandResult ExecRunner::output(const Context& ctx, const std::vector<std::string>& args) {
  std::vector<std::string> argv{opts_.program};
  argv.insert(argv.end(), args.begin(), args.end());
  // No time limit is set here; ctx is what can cut the run short. Standard error is kept apart so
  // that it cannot mix into the returned output.
  ExecResult r =
      RunCommand({.argv = std::move(argv), .dir = opts_.stack_dir, .ctx = &ctx, .merge = false});
  if (r.status) return {Trimmed(r.out), Ok()};
  // Output of a failed run is returned untrimmed. Standard error "\nfirst\nsecond\n" with exit
  // code 1 gives the error "first: exit status 1"; blank standard error leaves the bare status.
  const std::string first = firstLine(r.err);
  if (strings::Trim(r.err).empty() || first.empty()) return {r.out, r.status};
  return {r.out, Fail(Wrap(first, r.status.error()))};
}

std::vector<std::string> tailNonEmpty(std::string_view text, std::size_t n) {
  std::vector<std::string> lines;
  for (std::string_view line : strings::Split(text, "\n")) {
    line = strings::Trim(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  // The size check keeps lines.end() - n from pointing before the beginning.
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

std::string tailLines(std::string_view text, std::size_t n) {
  return strings::Join(tailNonEmpty(text, n), " | ");
}

std::string firstLine(std::string_view text) {
  for (std::string_view line : strings::Split(text, "\n")) {
    line = strings::Trim(line);
    if (!line.empty()) return std::string(line);
  }
  return "";
}

Status upsertEnvKey(const std::string& path, std::string_view key, std::string_view value) {
  // The explicit length 3 puts the NUL into the set; a plain literal would end before it. A
  // refused value leaves the file untouched, since nothing has been read or written yet.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Failf("the value of {} holds a line break or NUL", key);
  }
  auto text = ReadFileText(path);
  if (!text) return Fail(text.error());
  std::vector<std::string> lines;
  if (*text) {
    // Trailing newlines are cut so that an appended key follows the last line directly, without
    // blank lines between.
    std::string_view content = **text;
    while (content.ends_with('\n')) content.remove_suffix(1);
    if (!content.empty()) {
      for (std::string_view line : strings::Split(content, "\n")) lines.emplace_back(line);
    }
  }
  const std::string prefix = std::string(key) + "=";
  const std::string wanted = prefix + std::string(value);
  bool found = false;
  for (auto& line : lines) {
    // An indented line matches and is rewritten without its indent. "# KEY=1" does not match
    // because of the '#', nor does "KEYS=1", since the prefix ends in '='.
    if (strings::Trim(line).starts_with(prefix)) {
      line = wanted;
      found = true;
      break;
    }
  }
  if (!found) lines.push_back(wanted);
  return writeFileAtomic(path, strings::Join(lines, "\n") + "\n", 0644);
}

std::optional<std::string> envFileValue(std::string_view text, std::string_view key) {
  const std::string prefix = std::string(key) + "=";
  std::optional<std::string> value;
  for (std::string_view line : strings::Split(text, "\n")) {
    line = strings::Trim(line);
    // The loop goes on after a match, so a later line overrides an earlier one. "KEY=" with
    // nothing after it gives an empty string, not an absent value.
    if (line.starts_with(prefix)) value = std::string(strings::Trim(line.substr(prefix.size())));
  }
  return value;
}

}  // namespace keldra::deploy::controller
