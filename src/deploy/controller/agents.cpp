/*
 * Takes a snapshot of the NetBird clients running on this machine and writes it to the data
 * directory. The loop runs one round after another, by interval or on a refresh request. A round
 * lists the containers with docker, asks each client it keeps for its status on a few threads, and
 * joins them before it writes. A client that hangs is paused in AgentsSkip, which the setup key
 * follow-up also reads and sets, so a pause set by one holds off the other.
 */
#include <condition_variable>
#include <thread>

#include "deploy/controller/controller.h"
#include "deploy/state/files.h"
#include "lib/base/strings.h"
#include "lib/base/timefmt.h"

namespace keldra::deploy::controller {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxAgents = 16;
constexpr int kParallel = 4;

// Zero or a negative duration counts as not set.
std::chrono::nanoseconds Or(std::chrono::nanoseconds v, std::chrono::nanoseconds d) {
  return v > std::chrono::nanoseconds::zero() ? v : d;
}

}  // namespace

// An id without a pause yields the clock's epoch, which lies before the present and so blocks
// nothing.
TimePoint AgentsSkip::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = until_.find(id);
  return it == until_.end() ? TimePoint{} : it->second;
}

void AgentsSkip::set(const std::string& id, TimePoint until) {
  std::lock_guard lock(mu_);
  until_[id] = until;
}

// Dropping the ids that are no longer listed keeps the map from growing as containers are
// replaced.
void AgentsSkip::keep(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  std::erase_if(until_, [&](const auto& e) {
    return std::find(ids.begin(), ids.end(), e.first) == ids.end();
  });
}

bool isNetBirdClientImage(std::string_view image) {
  std::string ref = strings::ToLower(image);
  // The digest goes first, or the colon in "@sha256:" would be taken for the tag's.
  if (auto at = ref.find('@'); at != std::string::npos) ref.resize(at);
  auto colon = ref.rfind(':');
  auto slash = ref.rfind('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    ref.resize(colon);
  }
  return ref == "netbirdio/netbird" || ref.ends_with("/netbirdio/netbird");
}

void Controller::netbirdAgentsLoop(const Context& ctx) {
  const auto every = Or(opts_.agentsEvery, 30s);
  const auto poll = Or(opts_.agentsPoll, 2s);
  while (!ctx.Done()) {
    // Taken before the round, so that a request made while it runs counts as newer and starts
    // another.
    const TimePoint started = now();
    netbirdAgentsRound(ctx);
    // Counted from the round's end on the steady clock, so neither a slow round nor a changed wall
    // clock shortens the pause between rounds.
    auto next = std::chrono::steady_clock::now() + every;
    for (;;) {
      if (ctx.WaitFor(poll)) return;
      if (std::chrono::steady_clock::now() >= next) break;
      if (NetBirdAgentsRefreshAt(s_.data_dir) > started) break;
    }
  }
}

void Controller::netbirdAgentsRound(const Context& parent) {
  auto [ctx, cancel] = WithTimeout(parent, opts_.agentsPass);
  auto listing = run_->output(
      ctx, {"ps", "--no-trunc", "--format",
            "{{.ID}}\\t{{.Names}}\\t{{.Image}}\\t{{.Label \"com.docker.compose.project\"}}\\t"
            "{{.Label \"com.docker.compose.service\"}}\\t{{.Networks}}"});
  // Returning before the write leaves the last snapshot in place.
  if (!listing.err) {
    log_.Debug("controller: list netbird agents", {{"error", listing.err.error()}});
    return;
  }
  const TimePoint taken = now();
  std::vector<NetBirdAgentRaw> agents;
  std::vector<std::string> ids;
  for (std::string_view line : strings::Split(listing.output, "\n")) {
    line = strings::Trim(line);
    auto f = strings::Split(line, "\t");
    if (f.size() < 3 || f[0].empty()) continue;
    const std::string_view project = f.size() >= 5 ? f[3] : "";
    const std::string_view service = f.size() >= 5 ? f[4] : "";
    const std::string_view networks = f.size() >= 6 ? f[5] : "";
    // The stack's own agent is known by its compose labels, whatever image it runs.
    const bool managed = project == s_.project && service == "netbird";
    if (!managed && !isNetBirdClientImage(f[2])) continue;
    if (agents.size() >= kMaxAgents) break;
    // The short id is for the record only; exec and the pauses use the full one, kept in `ids` at
    // the same index.
    agents.push_back({.container = std::string(f[1]),
                      .id = std::string(f[0].substr(0, 12)),
                      .image = std::string(f[2]),
                      .managed = managed,
                      .host_network = networks == "host"});
    ids.emplace_back(f[0]);
  }
  agentsSkip_.keep(ids);

  const auto exec_limit = Or(opts_.agentsExecTimeout, 10s);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::vector<std::jthread> tasks;
  const TimePoint n = now();
  for (std::size_t i = 0; i < agents.size(); ++i) {
    if (TimePoint until = agentsSkip_.get(ids[i]); n < until) {
      agents[i].error = "netbird status did not answer — not asked again before " +
                        FormatRFC3339(std::chrono::floor<std::chrono::seconds>(until));
      continue;
    }
    {
      // The slot is taken before the thread starts, so no more than kParallel of them ask at once.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return running < kParallel; });
      ++running;
    }
    // Each task writes only its own element, and the vector no longer grows, so the reference
    // stays valid without the lock.
    tasks.emplace_back([&, i, pass = ctx] {
      NetBirdAgentRaw& a = agents[i];
      auto [actx, acancel] = WithTimeout(pass, exec_limit);
      auto r = run_->output(actx, {"exec", ids[i], "netbird", "status", "--json"});
      if (!r.err) {
        // The round's limit ends actx too, so it is checked first: the container is not to blame
        // then and gets no pause.
        if (pass.Done()) {
          a.error = "netbird status not read: the round ran out of time";
        } else if (actx.Done()) {
          a.error = "netbird status did not answer within " + DurationText(exec_limit);
          agentsSkip_.set(ids[i], now() + kAgentPause);
        } else {
          a.error = firstLine(r.err.error().Message());
        }
      } else if (r.output.size() >= kOutputLimit) {
        a.error = "status output too large";
      } else if (Json j = Json::parse(r.output, nullptr, false); !j.is_discarded()) {
        // The parse reports bad input as a discarded value; an exception leaving the thread would
        // end the process.
        a.status = std::move(j);
      } else {
        a.error = "unreadable status output: " + firstLine(r.output);
      }
      std::lock_guard lock(mu);
      --running;
      cv.notify_all();
    });
  }
  // Joins every task, so that the write below reads finished entries.
  tasks.clear();
  if (auto st = WriteNetBirdAgents(s_.data_dir, taken, agents); !st) {
    log_.Error("controller: write netbird agents", {{"error", st.error()}});
  }
}

}  // namespace keldra::deploy::controller
