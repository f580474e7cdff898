#include "metrics/disk/mount_guard.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace keldra::metrics::disk {
namespace {

using Steady = std::chrono::steady_clock;

}  // namespace

// One worker thread and the batch it is serving. Guarded by State::mu.
struct Worker {
  std::vector<std::string> jobs;
  std::vector<std::optional<Result<sys::FsUsage>>> results;
  std::size_t done = 0;        // results filled so far; jobs[done] is being measured
  Steady::time_point started;  // when jobs[done] began
  bool busy = false;           // a batch is handed over and not finished
  bool abandoned = false;      // its caller gave up on jobs[done]
  bool stop = false;
  std::condition_variable job_cv;     // a batch or stop for the worker
  std::condition_variable result_cv;  // the batch finished, for the caller
};

struct MountGuard::State {
  explicit State(UsageFunc fn) : usage(std::move(fn)) {}

  const UsageFunc usage;
  mutable std::mutex mu;
  std::set<std::string, std::less<>> stuck;
  std::vector<std::shared_ptr<Worker>> idle;
  bool closed = false;
};

namespace {

void RunWorker(std::shared_ptr<MountGuard::State> state, std::shared_ptr<Worker> w) {
  std::unique_lock lock(state->mu);
  for (;;) {
    w->job_cv.wait(lock, [&] { return w->stop || w->busy; });
    if (w->stop) return;
    while (w->done < w->jobs.size()) {
      // The batch stays as it is while the worker is busy on it (and for good once it is
      // abandoned), so the path needs no copy.
      const std::string& path = w->jobs[w->done];
      w->started = Steady::now();
      lock.unlock();
      // The one call that may block for good; no lock is held across it.
      Result<sys::FsUsage> r = state->usage(path);
      lock.lock();
      if (w->abandoned) {
        // Its caller gave up long ago and handed the rest of the batch to another worker: the
        // path answers again, and this thread is no longer wanted.
        state->stuck.erase(path);
        return;
      }
      w->results[w->done++] = std::move(r);
    }
    w->busy = false;
    w->result_cv.notify_one();
  }
}

}  // namespace

MountGuard::MountGuard(UsageFunc usage) : state_(std::make_shared<State>(std::move(usage))) {}

MountGuard::~MountGuard() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  for (auto& w : state_->idle) {
    w->stop = true;
    w->job_cv.notify_one();
  }
  state_->idle.clear();
}

std::vector<Result<sys::FsUsage>> MountGuard::UsageOf(const std::vector<std::string>& paths,
                                                      std::chrono::milliseconds budget) {
  std::vector<std::optional<Result<sys::FsUsage>>> out(paths.size());
  std::unique_lock lock(state_->mu);
  std::size_t next = 0;  // the first path not yet handed to a worker
  while (next < paths.size()) {
    // Paths that hang already fail at once; the run of others up to the next such path goes
    // to one worker.
    if (state_->stuck.contains(paths[next])) {
      out[next++] = Fail(kErrMountTimeout);
      continue;
    }
    std::size_t end = next;
    while (end < paths.size() && !state_->stuck.contains(paths[end])) ++end;

    std::shared_ptr<Worker> w;
    if (!state_->idle.empty()) {
      w = std::move(state_->idle.back());
      state_->idle.pop_back();
    } else {
      w = std::make_shared<Worker>();
      std::thread(RunWorker, state_, w).detach();
    }
    // Assigned into the worker's own vector, whose strings keep their storage between cycles.
    w->jobs.assign(paths.begin() + static_cast<std::ptrdiff_t>(next),
                   paths.begin() + static_cast<std::ptrdiff_t>(end));
    w->results.assign(w->jobs.size(), std::nullopt);
    w->done = 0;
    w->started = Steady::now();
    w->busy = true;
    w->job_cv.notify_one();

    bool gave_up = false;
    while (w->busy) {
      // Each path has its own budget, counted from when the worker began it.
      Steady::time_point deadline = w->started + budget;
      if (w->result_cv.wait_until(lock, deadline, [&] { return !w->busy; })) break;
      if (Steady::now() < w->started + budget) continue;  // it moved on to the next path
      w->abandoned = true;
      state_->stuck.insert(w->jobs[w->done]);
      gave_up = true;
      break;
    }
    for (std::size_t i = 0; i < w->done; ++i) out[next + i] = std::move(w->results[i]);
    if (!gave_up) {
      next = end;
      if (state_->closed) {
        w->stop = true;
        w->job_cv.notify_one();
      } else {
        state_->idle.push_back(std::move(w));
      }
      continue;
    }
    out[next + w->done] = Fail(kErrMountTimeout);
    next += w->done + 1;
  }
  lock.unlock();
  std::vector<Result<sys::FsUsage>> results;
  results.reserve(out.size());
  for (auto& r : out) results.push_back(std::move(*r));
  return results;
}

Result<sys::FsUsage> MountGuard::Usage(const std::string& path, std::chrono::milliseconds budget) {
  return std::move(UsageOf({path}, budget).front());
}

bool MountGuard::Stuck(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  return state_->stuck.contains(path);
}

MountGuard& ProcessMountGuard() {
  static MountGuard* guard = new MountGuard([](const std::string& p) { return sys::StatFs(p); });
  return *guard;
}

}  // namespace keldra::metrics::disk
