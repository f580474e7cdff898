#include "metrics/sensors/hwsensors.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "lib/base/path.h"
#include "lib/sys/hwmon.h"
#include "lib/sys/thermal.h"

namespace keldra::metrics::sensors {
namespace {

std::vector<Stat> ToStats(std::vector<sys::TempSensor> sensors) {
  std::vector<Stat> out;
  out.reserve(sensors.size());
  for (auto& s : sensors) {
    out.push_back({.SensorKey = std::move(s.key),
                   .Temperature = s.temperature,
                   .High = s.high,
                   .Critical = s.critical});
  }
  return out;
}

const Sentinel kErrTimedOut{"hwsensors: read timed out"};

}  // namespace

ReadResult SysfsBackend::read(const Context&) {
  auto hwmon = sys::ReadHwmonTemperatures(sys_root_);
  if (hwmon && !hwmon->empty()) return {.stats = ToStats(std::move(*hwmon))};
  auto zones = sys::ReadThermalZones(sys_root_);
  if (zones && !zones->empty()) return {.stats = ToStats(std::move(*zones))};
  // A missing class only means no sensors of that kind; a class that cannot be read is a real
  // failure. A machine without sensors (most virtual machines and containers) thus has an empty
  // reading, which is cached like any other, rather than a failing one that would start a read
  // on every collection.
  auto exists = [&](std::string_view cls) { return path::Exists(path::Join(sys_root_, cls)); };
  if (!hwmon && exists("class/hwmon")) return {.err = hwmon.error()};
  if (!zones && exists("class/thermal")) return {.err = zones.error()};
  return {};
}

struct Reader::State {
  State(std::shared_ptr<Backend> b, ReaderOptions o)
      : backend(std::move(b)), opts(o), clock(o.clock != nullptr ? *o.clock : SystemClock()) {}

  const std::shared_ptr<Backend> backend;
  const ReaderOptions opts;
  const Clock& clock;

  // Reads run on one thread kept for them: they never overlap (inflight), and a thread made for
  // each would be one more created and joined on almost every collection cycle. A read that
  // hangs holds that thread; the next read waits behind it, served from the cache meanwhile.
  // The thread ends after a while without reads.
  void Run(std::function<void()> job, const std::shared_ptr<State>& self) {
    std::lock_guard lock(work_mu);
    pending = std::move(job);
    if (worker_running) {
      work_cv.notify_one();
      return;
    }
    worker_running = true;
    std::thread([self] { self->Work(); }).detach();
  }

  void Work() {
    std::unique_lock lock(work_mu);
    for (;;) {
      if (!work_cv.wait_for(lock, std::chrono::minutes(5), [&] { return pending != nullptr; })) {
        worker_running = false;
        return;
      }
      std::function<void()> job = std::move(pending);
      pending = nullptr;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex work_mu;
  std::condition_variable work_cv;
  std::function<void()> pending;  // guarded by work_mu
  bool worker_running = false;    // guarded by work_mu

  std::mutex mu;
  std::vector<Stat> cached;
  Clock::TimePoint cachedAt;
  bool ever = false;
  bool inflight = false;

  Result<std::vector<Stat>> CachedOrTimeout() {
    std::lock_guard lock(mu);
    if (ever) return cached;
    return Fail(kErrTimedOut);
  }
};

Reader::Reader(std::shared_ptr<Backend> backend, ReaderOptions options)
    : state_(std::make_shared<State>(std::move(backend), options)) {}

Result<std::vector<Stat>> Reader::Temperatures(const Context& ctx) {
  bool had_reading;
  {
    std::lock_guard lock(state_->mu);
    if (state_->ever && state_->clock.Now() - state_->cachedAt < state_->opts.fresh_for) {
      return state_->cached;
    }
    if (state_->inflight) {
      if (state_->ever) return state_->cached;
      return Fail(kErrTimedOut);
    }
    state_->inflight = true;
    had_reading = state_->ever;
  }

  // The read task wakes the waiting caller by ending this child context, so one wait covers the
  // result, the caller's own context and the bound.
  struct Slot {
    std::mutex mu;
    std::optional<ReadResult> result;
  };
  auto slot = std::make_shared<Slot>();
  auto [wait_ctx, cancel] = WithCancel(ctx);
  auto wake = std::make_shared<Canceler>(std::move(cancel));
  state_->Run(
      [state = state_, slot, wake] {
        ReadResult r;
        try {
          r = state->backend->read(Context::Background());
        } catch (const std::exception& e) {
          r = {.err = Error::Format("hwsensors: read panicked: {}", e.what())};
        } catch (...) {
          r = {.err = Error("hwsensors: read panicked: unknown exception")};
        }
        {
          std::lock_guard lock(state->mu);
          state->inflight = false;
          if (!r.err || !r.stats.empty()) {
            state->cached = r.stats;
            state->cachedAt = state->clock.Now();
            state->ever = true;
          }
        }
        {
          std::lock_guard lock(slot->mu);
          slot->result = std::move(r);
        }
        (*wake)();
      },
      state_);

  wait_ctx.WaitFor(had_reading ? state_->opts.later_wait : state_->opts.first_wait);
  std::optional<ReadResult> r;
  {
    std::lock_guard lock(slot->mu);
    r = std::move(slot->result);
  }
  if (!r) return state_->CachedOrTimeout();
  if (!r->err || !r->stats.empty()) return std::move(r->stats);
  return Fail(*r->err);
}

Reader& DefaultReader(const std::string& sys_root) {
  static Reader* reader = new Reader(std::make_shared<SysfsBackend>(sys_root));
  return *reader;
}

}  // namespace keldra::metrics::sensors
