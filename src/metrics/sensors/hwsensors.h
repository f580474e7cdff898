#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

// The machine's temperature sensors, read through one process-wide reader that bounds how long
// a caller waits and shares one reading among its callers (the sensor collector and the CPU
// collector's temperature).
namespace keldra::metrics::sensors {

// One sensor, degrees Celsius; 0 for a threshold the sensor does not report.
struct Stat {
  std::string SensorKey;
  double Temperature = 0;
  double High = 0;
  double Critical = 0;

  friend bool operator==(const Stat&, const Stat&) = default;
};

// What one backend read gives: readings, an error, or both.
struct ReadResult {
  std::vector<Stat> stats;
  std::optional<Error> err;
};

// Where readings come from. A read may block (a sensor chip behind a slow bus): the reader runs
// it on a thread of its own and never holds a caller longer than its bound.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual ReadResult read(const Context& ctx) = 0;
};

// The kernel's hwmon chips under <sys>/class/hwmon; where they give no temperature (some boards
// expose only thermal zones), the thermal zones under <sys>/class/thermal. A machine without
// either class, or whose classes hold no temperature, reads as an empty list without error.
class SysfsBackend final : public Backend {
 public:
  explicit SysfsBackend(std::string sys_root) : sys_root_(std::move(sys_root)) {}
  ReadResult read(const Context& ctx) override;

 private:
  std::string sys_root_;
};

struct ReaderOptions {
  const Clock* clock = nullptr;  // the system clock when null
  // How long a reading is served again without a new read.
  std::chrono::milliseconds fresh_for{5000};
  // How long a caller waits for a read before any read has succeeded, and afterwards.
  std::chrono::milliseconds first_wait{10000};
  std::chrono::milliseconds later_wait{3000};
};

// Reads with a bound. A reading younger than fresh_for is answered at once. Otherwise one read
// runs (never two at a time); callers arriving during it do not queue but get the last good
// readings, or "hwsensors: read timed out" before there are any. The caller that started the
// read waits up to its bound (or the end of its context) and then gets the same fallback; the
// read carries on and fills the cache when it finishes. A read that fails without readings
// changes nothing in the cache. Safe for concurrent use.
class Reader {
 public:
  explicit Reader(std::shared_ptr<Backend> backend, ReaderOptions options = {});

  Result<std::vector<Stat>> Temperatures(const Context& ctx);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's one reader, so that every user shares its reads, over the sensors under the sys
// tree of the first call (the configured HOST_SYS, else /sys).
Reader& DefaultReader(const std::string& sys_root);

}  // namespace keldra::metrics::sensors
