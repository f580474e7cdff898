#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"

// How the deployment controller changes the stack: by running the docker program (never a
// shell, so no argument is ever parsed again) in the stack directory, each command under a time
// limit that kills its whole process group, with its output kept in bounded buffers.
namespace keldra::deploy::controller {

// One byte more than 1 MiB: a caller sees that output did not fit when it is this long.
inline constexpr std::size_t kOutputLimit = 1'048'577;
inline constexpr std::size_t kStderrLimit = 4'096;
inline constexpr std::chrono::seconds kComposeLimit{300};
inline constexpr std::chrono::seconds kDockerLimit{120};

// Keeps at most `max` bytes; a write always reports every byte taken, so the process writing
// into it never blocks or fails because of it.
class LimitedBuffer {
 public:
  explicit LimitedBuffer(std::size_t max) : max_(max) {}
  std::size_t Write(std::string_view bytes);
  const std::string& String() const { return b_; }

 private:
  std::string b_;
  std::size_t max_;
};

struct CommandResult {
  std::string output;
  Status err;  // the process's failure: not started, a non-zero exit, killed at its limit
};

// The commands the controller runs; a test may put another behind it.
class Runner {
 public:
  virtual ~Runner() = default;
  // `docker compose` for the stack's project, in the stack directory, without KELDRA_IMAGE in
  // its environment (the stack's .env decides the image); 5 minutes.
  virtual CommandResult compose(const std::vector<std::string>& args) = 0;
  // `docker`, 2 minutes; standard output and error together, trimmed.
  virtual CommandResult docker(const std::vector<std::string>& args) = 0;
  // `docker` under the caller's context: standard output only (up to kOutputLimit bytes), the
  // first line of standard error in the error.
  virtual CommandResult output(const Context& ctx, const std::vector<std::string>& args) = 0;
  // `docker` under a limit of the caller's (a job helper's run is long); as `docker` otherwise.
  virtual CommandResult dockerFor(std::chrono::nanoseconds limit,
                                  const std::vector<std::string>& args) = 0;
  // The stack directory and project learned at start, for every later command.
  virtual void retarget(const std::string& stack_dir, const std::string& project) = 0;
};

struct RunnerOptions {
  std::string stack_dir;
  std::string project;
  std::string program = "docker";  // found on PATH unless it holds a slash
  std::chrono::nanoseconds compose_limit = kComposeLimit;
  std::chrono::nanoseconds docker_limit = kDockerLimit;
  // The controller's stop: a compose or docker command still running when it ends is killed.
  Context stop = Context::Background();
};

class ExecRunner final : public Runner {
 public:
  explicit ExecRunner(RunnerOptions options) : opts_(std::move(options)) {}
  CommandResult compose(const std::vector<std::string>& args) override;
  CommandResult docker(const std::vector<std::string>& args) override;
  CommandResult output(const Context& ctx, const std::vector<std::string>& args) override;
  CommandResult dockerFor(std::chrono::nanoseconds limit,
                          const std::vector<std::string>& args) override;
  void retarget(const std::string& stack_dir, const std::string& project) override {
    opts_.stack_dir = stack_dir;
    opts_.project = project;
  }

 private:
  RunnerOptions opts_;
};

// One process run to its end.
struct ExecSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH unless it holds a slash
  std::string dir;                // working directory; empty: this process's
  std::optional<std::vector<std::string>> env;  // none: this process's environment
  std::optional<std::chrono::nanoseconds> limit;
  const Context* ctx = nullptr;  // the process is killed when it ends
  bool merge = true;             // standard error into the same buffer as standard output
  std::size_t out_max = kOutputLimit;
  std::size_t err_max = kStderrLimit;
};

struct ExecResult {
  std::string out;
  std::string err;      // empty when merged
  Status status;        // "exit status N", "signal: killed", or the start failure
  bool killed = false;  // by its limit or its context
};

ExecResult RunCommand(const ExecSpec& spec);

// The last n non-blank lines, each trimmed, joined with " | ".
std::string tailLines(std::string_view text, std::size_t n);
// The first non-blank line, trimmed; empty when there is none.
std::string firstLine(std::string_view text);
// The last n non-blank lines, each trimmed.
std::vector<std::string> tailNonEmpty(std::string_view text, std::size_t n);

// Sets KEY=value in an env file: the first line whose trimmed form begins with "KEY=" is
// replaced, else the line is appended; every other line stays. A value holding a line break or
// a NUL is refused, since it would add lines of its own. Written through writeFileAtomic, 0644.
Status upsertEnvKey(const std::string& path, std::string_view key, std::string_view value);
// The value an env file's text gives KEY, as compose reads it: that of the last line whose
// trimmed form begins with "KEY=", trimmed; nothing when no line sets it.
std::optional<std::string> envFileValue(std::string_view text, std::string_view key);

}  // namespace keldra::deploy::controller
