#include "lib/base/termination.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace keldra {

namespace {

constexpr char kSignalled = 's';
constexpr char kQuit = 'q';

// Made before any handler can run; a handler may only write to it.
int g_pipe[2] = {-1, -1};
// What the signals did before the watch, given back when it ends.
struct sigaction g_before_term = {};
struct sigaction g_before_int = {};

extern "C" void OnTermination(int) {
  const int saved = errno;
  const char why = kSignalled;
  // A full pipe already holds a wake-up: a lost byte loses nothing.
  (void)!::write(g_pipe[1], &why, 1);
  errno = saved;
}

}  // namespace

TerminationWatch::TerminationWatch() : TerminationWatch(WithCancel(Context::Background())) {}

TerminationWatch::TerminationWatch(std::pair<Context, Canceler> stop)
    : ctx_(std::move(stop.first)), cancel_(std::move(stop.second)) {
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = OnTermination;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, &g_before_term);
  ::sigaction(SIGINT, &sa, &g_before_int);
  reader_ = std::jthread([this] {
    for (;;) {
      char why = 0;
      ssize_t n = ::read(g_pipe[0], &why, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || why == kQuit) return;
      cancel_.Cancel();
    }
  });
}

TerminationWatch::~TerminationWatch() {
  if (!reader_.joinable()) return;
  ::sigaction(SIGTERM, &g_before_term, nullptr);
  ::sigaction(SIGINT, &g_before_int, nullptr);
  const char quit = kQuit;
  // Blocking is fine here: the reader empties the pipe until it meets this byte.
  ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) & ~O_NONBLOCK);
  (void)!::write(g_pipe[1], &quit, 1);
  reader_.join();
  ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
}

}  // namespace keldra
