/*
 * Starts child programs for tests, feeds their standard input and collects their output. The
 * constructor forks the child into its own process group and starts two reader threads and one
 * writer thread, which share the buffers in Impl under its mutex. Wait reaps the child, kills what
 * is left of the group, joins the threads and stores the result; Stop and the destructor go
 * through it. The stored result is what later calls return, so a child is reaped and checked for a
 * sanitizer report once.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace keldra::testing {

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The bound includes the end of the string so that a trailing colon yields one more, empty
  // entry. An empty entry makes the candidate just the name, relative to the current directory:
  // "/bin:" tries /bin/name and then name.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "";
}

struct Process::Impl {
  std::string program;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string out;
  std::string err;
  std::thread out_reader;
  std::thread err_reader;
  std::thread in_writer;
  bool finished = false;
  ProcessResult result;

  // Runs on a reader thread until end of file, which comes only when every process holding the
  // pipe's write end has closed it. The lock covers the append alone, so a blocked read never
  // holds up ErrSoFar or WaitForOutput.
  void Read(int fd, std::string* target) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        std::lock_guard lock(mu);
        target->append(buf, static_cast<std::size_t>(n));
      }
      cv.notify_all();
    }
    ::close(fd);
  }
};

namespace {

std::vector<std::string> BuildEnv(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  if (options.clean_env) {
    // A child built with the sanitizers takes the sanitizer tier's settings as the test does.
    for (const char* keep :
         {"PATH", "HOME", "TMPDIR", "LANG", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) vars[keep] = v;
    }
  } else {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  // Applied last, so the caller's values replace inherited ones of the same name.
  for (const auto& [k, v] : options.env) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// The sanitizers end each report with one of these lines.
constexpr std::string_view kReportEnds[] = {"SUMMARY: AddressSanitizer", "SUMMARY: LeakSanitizer",
                                            "SUMMARY: UndefinedBehaviorSanitizer"};
constexpr std::string_view kReportStarts[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                              ": runtime error: "};

// The first sanitizer report in a child's standard error, from its first line to its summary;
// empty when there is none.
std::string_view SanitizerReport(std::string_view err) {
  std::size_t end = std::string_view::npos;
  // A marker that is not found gives npos, the largest value, so min keeps the earliest one
  // present.
  for (auto marker : kReportEnds) end = std::min(end, err.find(marker));
  if (end == std::string_view::npos) return {};
  std::size_t start = end;
  for (auto marker : kReportStarts) start = std::min(start, err.find(marker));
  // Steps back to the start of the line, since a marker can sit inside it. In "src/bar.cpp:10:5:
  // runtime error: " the marker begins at index 16; with no newline before it the report starts at
  // 0 and keeps the file name.
  start = err.rfind('\n', start);
  start = start == std::string_view::npos ? 0 : start + 1;
  // If the summary has no newline after it, the count becomes huge and substr cuts it at the end
  // of the text.
  return err.substr(start, err.find('\n', end) - start);
}

}  // namespace

Process::Process(const std::string& program, const ProcessOptions& options) : impl_(new Impl) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // Close-on-exec keeps these descriptors out of other children started meanwhile, which would
  // otherwise hold a pipe open and delay its end of file. The copies that dup2 makes on 0, 1 and 2
  // do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  impl_->program = program;
  std::vector<std::string> args{program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = BuildEnv(options);
  // The pointers refer into args and env, which must not change from here on. All of it is built
  // before the fork, because the child of a threaded process should make only async-signal-safe
  // calls.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // _exit skips the exit handlers and buffered output the child copied from the test process.
    // Status 127 therefore also means that the directory or the program could not be used.
    if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) _exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's copies of the child's pipe ends are closed by now; an open write end here would
  // keep the readers from ever seeing end of file.
  impl_->out_reader = std::thread([this, fd = out_pipe[0]] { impl_->Read(fd, &impl_->out); });
  impl_->err_reader = std::thread([this, fd = err_pipe[0]] { impl_->Read(fd, &impl_->err); });
  // Takes its own copy of the data, as options may be gone before the child has read it all.
  // Closing the pipe gives the child end of file, at once when there is no data.
  impl_->in_writer = std::thread([fd = in_pipe[1], data = options.stdin_data] {
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
}

Process::~Process() {
  // With no grace, Wait polls once after the SIGTERM and then kills. It also joins the threads,
  // which must happen before Impl is deleted.
  if (!impl_->finished) Stop(std::chrono::milliseconds(0));
  delete impl_;
}

ProcessResult Process::Wait(std::chrono::milliseconds timeout) {
  if (impl_->finished) return impl_->result;
  ProcessResult& r = impl_->result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int wstatus = 0;
  for (;;) {
    pid_t got = ::waitpid(pid_, &wstatus, WNOHANG);
    if (got == pid_) break;
    if (got < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A timed-out child keeps status -1 even if it managed to exit just before the kill; normally it
  // shows signal 9.
  if (WIFEXITED(wstatus) && !r.timed_out) {
    r.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    r.signal = WTERMSIG(wstatus);
  }
  // Children of the child may hold the pipes open; they go with the process group.
  ::kill(-pid_, SIGKILL);
  // The joins come after the group kill: until the last holder of a pipe is gone, a reader waits
  // for end of file and the writer may block on a full pipe.
  impl_->in_writer.join();
  impl_->out_reader.join();
  impl_->err_reader.join();
  {
    std::lock_guard lock(impl_->mu);
    r.out = impl_->out;
    r.err = impl_->err;
  }
  impl_->finished = true;
  // A child built with the sanitizers (the sanitizer tier's) reports a memory fault, a leak or
  // undefined behaviour there and ends, often after the test has stopped looking at it: a
  // server's leaks show only once it was stopped at the end of the test. Its report fails the
  // test that started it.
  if (auto report = SanitizerReport(r.err); !report.empty()) {
    ADD_FAILURE() << impl_->program << " (pid " << pid_ << ") ended with a sanitizer report:\n"
                  << report;
  }
  return r;
}

ProcessResult Process::Stop(std::chrono::milliseconds grace) {
  if (impl_->finished) return impl_->result;
  ::kill(pid_, SIGTERM);
  ProcessResult r = Wait(grace);
  return r;
}

std::string Process::ErrSoFar() const {
  std::lock_guard lock(impl_->mu);
  return impl_->err;
}

// Each wake-up searches everything collected, so text printed before the call counts, as does text
// split across two reads.
bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return impl_->err.find(text) != std::string::npos || impl_->out.find(text) != std::string::npos;
  });
}

ProcessResult RunProcess(const std::string& program, const ProcessOptions& options) {
  Process p(program, options);
  // The timeout in options takes effect here; the constructor does not look at it.
  return p.Wait(options.timeout);
}

std::string KeldraBinary() {
  // An empty variable counts as unset and falls back to the path compiled in.
  if (const char* v = std::getenv("KELDRA_BINARY"); v && *v) return v;
  return KELDRA_BINARY_PATH;
}

}  // namespace keldra::testing
