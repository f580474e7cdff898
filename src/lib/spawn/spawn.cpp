#include "lib/spawn/spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace keldra::spawn {

namespace {

void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// In the forked child: only calls that are safe between fork and exec. A failure to start is
// written to `start_err` as the errno, where the parent reads it.
[[noreturn]] void Exec(const Spec& spec, int out, int err, int start_err,
                       const std::vector<char*>& argv, const std::vector<char*>& envp) {
  ::setpgid(0, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  if (int devnull = ::open("/dev/null", O_RDONLY); devnull >= 0) ::dup2(devnull, 0);
  if (spec.dir.empty() || ::chdir(spec.dir.c_str()) == 0) {
    ::execvpe(argv[0], argv.data(), envp.data());
  }
  int e = errno;
  (void)!::write(start_err, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

Result<Child> Start(Spec spec) {
  if (spec.argv.empty()) return Failf("no program to run");
  int out[2] = {-1, -1}, err[2] = {-1, -1}, start_err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || (!spec.merge && ::pipe2(err, O_CLOEXEC) != 0) ||
      ::pipe2(start_err, O_CLOEXEC) != 0) {
    const int e = errno;
    CloseAll({out[0], out[1], err[0], err[1], start_err[0], start_err[1]});
    return Failf("pipe: {}", std::strerror(e));
  }
  // Everything the child needs is laid out before the fork: it must not allocate.
  std::vector<char*> argv;
  for (std::string& a : spec.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : spec.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    CloseAll({out[0], out[1], err[0], err[1], start_err[0], start_err[1]});
    return Failf("fork: {}", std::strerror(e));
  }
  if (pid == 0) Exec(spec, out[1], spec.merge ? out[1] : err[1], start_err[1], argv, envp);
  CloseAll({out[1], err[1], start_err[1]});
  // The pipe closes on a successful exec; otherwise it carries the errno.
  Child child{.pid = pid, .out = out[0], .err = err[0]};
  int start_errno = 0;
  ssize_t got;
  do {
    got = ::read(start_err[0], &start_errno, sizeof start_errno);
  } while (got < 0 && errno == EINTR);
  ::close(start_err[0]);
  if (got == static_cast<ssize_t>(sizeof start_errno)) child.start_errno = start_errno;
  return child;
}

}  // namespace keldra::spawn
