#pragma once

#include <thread>
#include <utility>

#include "lib/base/context.h"

// A process that runs until it is told to stop: SIGTERM or SIGINT end the context it hands out.
// The signals get a real handler (it only writes a byte to a pipe; a thread of its own reads it
// and cancels), never a blocked mask and sigwait: the first process of a container has no
// default action for them, and the kernel drops such a signal before it could be waited for.
namespace keldra {

class TerminationWatch {
 public:
  // Installs the handlers; one watch per process.
  TerminationWatch();
  // Gives the signals back what they did before and stops the reading thread.
  ~TerminationWatch();
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

  // Ends with the first SIGTERM or SIGINT.
  const Context& Stopped() const { return ctx_; }

 private:
  explicit TerminationWatch(std::pair<Context, Canceler> stop);

  Context ctx_;
  Canceler cancel_;
  std::jthread reader_;
};

}  // namespace keldra
