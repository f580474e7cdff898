#include "collection/loop.h"

namespace keldra::collection {

namespace {

// True once the cycle's context was cancelled: the loop is being stopped (the server shuts down)
// or the caller of an on-demand cycle gave up, and a cycle cut short that way has not failed. An
// orderly stop logs no errors.
bool Stopping(const Context& ctx) {
  auto alive = ctx.Err();
  return !alive && alive.error().Is(kErrCanceled);
}

}  // namespace

std::int64_t PersistEvery(std::chrono::nanoseconds interval,
                          std::chrono::nanoseconds persist_interval) {
  if (interval <= std::chrono::nanoseconds::zero() || persist_interval <= interval) return 1;
  return std::max<std::int64_t>(1, persist_interval / interval);
}

MetricsLoop::MetricsLoop(log::Logger logger, SnapshotSource& source, cluster::hosts::Service& hosts,
                         LoopOptions options)
    : logger_(std::move(logger)),
      source_(source),
      hosts_(hosts),
      new_ticker_(options.new_ticker ? std::move(options.new_ticker) : TickerFactory(NewTicker)),
      after_collect_(std::move(options.after_collect)) {}

// A loop that ended with its context still counts as running, so the stop joins it too.
MetricsLoop::~MetricsLoop() { StopPeriodicCollection(); }

std::unique_ptr<MetricsLoop> NewHistoricalMetricsService(log::Logger logger, SnapshotSource& source,
                                                         cluster::hosts::Service& hosts,
                                                         LoopOptions options) {
  return std::make_unique<MetricsLoop>(std::move(logger), source, hosts, std::move(options));
}

void MetricsLoop::SetLastHost(const cluster::hosts::Host& host) {
  auto copy = std::make_shared<const cluster::hosts::Host>(host);
  std::lock_guard lock(host_mu_);
  last_host_ = std::move(copy);
}

std::shared_ptr<const cluster::hosts::Host> MetricsLoop::GetLastHost() const {
  std::lock_guard lock(host_mu_);
  return last_host_;
}

Status MetricsLoop::CollectAndSaveMetrics(const Context& ctx) { return RunCycle(ctx, true); }

Status MetricsLoop::StartPeriodicCollection(const Context& ctx, std::chrono::nanoseconds interval,
                                            std::chrono::nanoseconds persist_interval) {
  std::lock_guard lock(stop_mu_);
  if (interval <= std::chrono::nanoseconds::zero()) interval = kDefaultInterval;
  const std::int64_t persist_every = PersistEvery(interval, persist_interval);
  if (running_) return Ok();

  // Created before the first cycle: the first tick falls due one interval after the start
  // began, however long that cycle takes.
  std::shared_ptr<Ticker> ticker = new_ticker_(interval);
  auto [loop_ctx, stop] = WithCancel(ctx);
  stop_.emplace(std::move(stop));
  running_ = true;

  if (auto st = RunCycle(ctx, true); !st && !Stopping(ctx)) {
    logger_.Error("Initial metrics collection failed", {{"error", st.error()}});
  }

  // A previous loop that was stopped has been joined by the stop.
  loop_ = std::jthread(
      [this, loop_ctx, ticker, persist_every] { Loop(loop_ctx, *ticker, persist_every); });
  logger_.Info("Started periodic metrics collection",
               {{"interval", interval}, {"persist_every", persist_every}});
  return Ok();
}

void MetricsLoop::Loop(const Context& ctx, Ticker& ticker, std::int64_t persist_every) {
  std::int64_t ticks = 0;
  // Ends with the start's context or the stop signal; cycles never overlap, and the count
  // advances with ticks received, so k counts cycles run, not intervals elapsed.
  while (ticker.Wait(ctx)) {
    ++ticks;
    if (auto st = RunCycle(ctx, ticks % persist_every == 0); !st && !Stopping(ctx)) {
      logger_.Error("Periodic metrics collection failed", {{"error", st.error()}});
    }
  }
}

void MetricsLoop::StopPeriodicCollection() {
  std::jthread loop;
  {
    std::lock_guard lock(stop_mu_);
    if (!running_) return;
    running_ = false;
    if (stop_) stop_->Cancel();
    stop_.reset();
    loop = std::move(loop_);
    logger_.Info("Stopped periodic metrics collection");
  }
  if (!loop.joinable()) return;
  // A hook that stops collection runs on the loop's own thread, which ends at its next wait.
  if (loop.get_id() == std::this_thread::get_id()) {
    loop.detach();
  } else {
    loop.join();
  }
}

Status MetricsLoop::RunCycle(const Context& ctx, bool persist) {
  logger_.Debug("Starting metrics collection cycle", {{"persist", persist}});
  auto [collect_ctx, end_collect] = WithTimeout(ctx, kCollectTimeout);
  auto snapshot = source_.CollectSnapshot(collect_ctx);
  end_collect();
  if (!snapshot) {
    if (Stopping(ctx)) {
      logger_.Debug("Metrics collection cancelled", {{"error", snapshot.error()}});
    } else {
      logger_.Error("Metrics collection failed", {{"error", snapshot.error()}});
    }
    return Fail(snapshot.error());
  }

  if (persist) {
    auto [register_ctx, end_register] = WithTimeout(ctx, kRegisterTimeout);
    auto host = hosts_.RegisterOrUpdateCurrentHost(register_ctx);
    end_register();
    if (!host) {
      // Without this machine's row the samples would have no host to belong to.
      if (Stopping(ctx)) {
        logger_.Debug("Host registration cancelled", {{"error", host.error()}});
      } else {
        logger_.Error("Failed to register/update current host", {{"error", host.error()}});
      }
    } else {
      SetLastHost(*host);
      logger_.Debug("Current host registered/updated",
                    {{"host_id", host->ID}, {"name", host->Name}});
      auto [save_ctx, end_save] = WithTimeout(ctx, kSaveTimeout);
      // The snapshot service logs each part's failure itself.
      (void)source_.SaveSnapshot(save_ctx, *snapshot, host->ID);
    }
  }

  if (after_collect_) after_collect_(GetLastHost(), *snapshot);
  return Ok();
}

}  // namespace keldra::collection
