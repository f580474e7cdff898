#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace keldra::testing {

struct ProcessOptions {
  std::vector<std::string> args;  // after the program
  // Variables set for the child on top of (or instead of) this process's environment.
  std::map<std::string, std::string> env;
  // Start from an empty environment (plus PATH, HOME, TMPDIR, LANG and the sanitizers' settings)
  // instead of this process's.
  bool clean_env = true;
  std::string working_dir;  // empty: this process's
  std::string stdin_data;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

struct ProcessResult {
  // The exit status, or -1 when the child was killed by a signal or timed out.
  int status = -1;
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// The first executable of that name in the directories of PATH (/usr/bin:/bin when unset), or
// empty when there is none.
std::string FindOnPath(const std::string& name);

// Runs a program to completion, capturing its standard output and error. A child that outlives
// the timeout is killed. A child's sanitizer report on its standard error (a build with the
// sanitizers) fails the running test, here and in Process.
ProcessResult RunProcess(const std::string& program, const ProcessOptions& options);

// A started child whose output is collected in the background: for servers that tests talk to
// and then stop.
class Process {
 public:
  Process(const std::string& program, const ProcessOptions& options);
  ~Process();  // kills the child if it is still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }
  // Sends SIGTERM and waits for the end (SIGKILL after the grace period).
  ProcessResult Stop(std::chrono::milliseconds grace = std::chrono::seconds(15));
  // Waits for the child to end on its own.
  ProcessResult Wait(std::chrono::milliseconds timeout);
  // The standard error collected so far.
  std::string ErrSoFar() const;
  // True once `text` has appeared on standard error or output, waiting up to the timeout.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  int pid_ = -1;
  Impl* impl_ = nullptr;
};

// Path of the built keldra executable.
std::string KeldraBinary();

}  // namespace keldra::testing
