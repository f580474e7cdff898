#include "module/module.h"

namespace keldra::module {

void Tasks::Start(const Context& ctx) {
  for (; started_ < tasks_.size(); ++started_) {
    if (tasks_[started_].start) tasks_[started_].start(ctx);
  }
}

void Tasks::Stop() {
  // A later task may use what an earlier one feeds it: the later one ends first.
  while (started_ > 0) {
    --started_;
    if (tasks_[started_].stop) tasks_[started_].stop();
  }
}

}  // namespace keldra::module
