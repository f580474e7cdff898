// "Update now" and turning automatic updates on, run as a job beside the request: downloading a
// release from a slow mirror outlasts any answer the server may keep a browser waiting for, and
// the work must neither be cut short nor begun twice.
#include "platform/update/service.h"

namespace keldra::platform::update {

Service::~Service() { job_cancel_(); }

std::uint64_t Service::startJob(std::function<Result<std::string>(const Context&)> work) {
  std::lock_guard lock(job_mu_);
  if (job_running_) return 0;
  job_running_ = true;
  job_outcome_.reset();
  const std::uint64_t serial = ++job_serial_;
  auto [ctx, cancel] = WithCancel(Context::Background());
  job_cancel_ = std::move(cancel);
  // The job before has ended (job_running_ was false): joining it takes no time.
  job_ = std::jthread([this, ctx, work = std::move(work)] {
    Result<std::string> outcome = work(ctx);
    if (!outcome) logger_.Warn("update: the installation failed", {{"error", outcome.error()}});
    std::lock_guard done(job_mu_);
    job_outcome_ = std::move(outcome);
    job_running_ = false;
    job_cv_.notify_all();
  });
  return serial;
}

std::optional<Result<std::string>> Service::waitJob(std::uint64_t serial,
                                                    std::chrono::nanoseconds wait) {
  std::unique_lock lock(job_mu_);
  auto ended = [&] { return !job_running_ || job_serial_ != serial; };
  if (wait == kUntilDone) {
    job_cv_.wait(lock, ended);
  } else {
    job_cv_.wait_for(lock, wait, ended);
  }
  if (job_running_ || job_serial_ != serial) return std::nullopt;
  return job_outcome_;
}

Result<std::optional<std::string>> Service::StartUpdateNow(std::chrono::nanoseconds wait) {
  const std::uint64_t serial = startJob([this](const Context& ctx) { return UpdateNow(ctx); });
  if (serial == 0) return Fail(kErrUpdateRunning);
  auto outcome = waitJob(serial, wait);
  if (!outcome) return std::optional<std::string>();
  if (!*outcome) return Fail(outcome->error());
  return std::optional<std::string>(**outcome);
}

}  // namespace keldra::platform::update
