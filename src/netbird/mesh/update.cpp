// Moving the managed agent to another NetBird version without leaving the mesh, and putting it
// back on the version it ran when the move fails or the server stopped half-way.
#include <algorithm>

#include "lib/base/strings.h"
#include "netbird/mesh/engine.h"

namespace keldra::netbird::mesh {

namespace {

constexpr auto kSettleMaxWait = std::chrono::seconds(300);

// Brings a reported version to its bare form, so that it can be validated and compared: "
// v0.30.1+abc" becomes "0.30.1".
std::string CleanVersion(std::string_view v) {
  std::string out(strings::Trim(v));
  if (!out.empty() && out.front() == 'v') out.erase(0, 1);
  if (auto plus = out.find('+'); plus != std::string::npos) out.resize(plus);
  return out;
}

}  // namespace

// Expects lower-case text, as the phrases it looks for are lower-case. The order decides mixed
// messages: one with both "not found" and "unauthorized" is reported as a missing tag.
std::string pullReason(std::string_view lower) {
  if (strings::Contains(lower, "manifest unknown") || strings::Contains(lower, "not found")) {
    return "no such tag in the registry";
  }
  if (strings::Contains(lower, "toomanyrequests")) return "registry rate limit";
  if (strings::Contains(lower, "unauthorized") || strings::Contains(lower, "pull access denied")) {
    return "access denied by the registry";
  }
  return "registry error";
}

// Turns an image pull error into one short sentence and returns other errors as they are. The
// vaguer phrases count only beside the word "pull": "container not found" is passed through,
// "pull: not found" is not.
std::string updateFailure(const Error& err, std::string_view version) {
  const std::string text = err.Message();
  const std::string lower = strings::ToLower(text);
  auto has = [&](std::string_view s) { return strings::Contains(lower, s); };
  const bool pull = has("manifest unknown") || has("pull access denied") ||
                    has("toomanyrequests") ||
                    (has("pull") && (has("not found") || has("unauthorized")));
  if (!pull) return text;
  return fmt::format("image netbirdio/netbird:{} could not be pulled ({})", version,
                     pullReason(lower));
}

std::string Engine::TargetAgentVersion(const Context& ctx) {
  auto acc = deps_.Account(ctx);
  return acc ? acc->AgentVersion : "";
}

// Takes the first managed agent whose cleaned version is valid. An empty result means unknown, and
// callers then fall back to other versions they hold.
std::string Engine::runningVersion(const Context& ctx) {
  if (deps_.Runtime == nullptr) return "";
  for (const auto& a : deps_.Runtime->Agents(ctx)) {
    std::string v = CleanVersion(a.Version);
    if (a.Managed && ValidVersion(v)) return v;
  }
  return "";
}

// Starts the agent without a setup key and changes st only on success; saving the record is left
// to the caller.
Status Engine::rollbackAgent(const Context& ctx, JoinState& st, const std::string& management_url,
                             const std::string& previous) {
  if (previous.empty() || !ValidVersion(previous)) {
    return Fail(Error("the previous version is unknown, so the agent could not be put back on it"));
  }
  AgentSpec spec{.Version = previous,
                 .ManagementURL = management_url,
                 .Hostname = st.PeerName,
                 .Role = st.Role};
  if (auto r = deps_.Runtime->Start(ctx, spec); !r) return r;
  st.AgentVersion = previous;
  return Ok();
}

// Checks the request and the record, saves the update as running, then hands the work to
// runUpdate. The answer describes the update as it begins, not its outcome. The saved "running" is
// what settleInterruptedUpdate closes after a restart. An empty version means the one the account
// names.
Result<AgentUpdate> Engine::UpdateAgent(const Context& ctx, std::string version) {
  std::string requested(strings::Trim(version));
  if (!requested.empty()) {
    std::string bare = requested.front() == 'v' ? requested.substr(1) : requested;
    if (!ValidVersion(bare)) {
      return Fail(Invalid(
          fmt::format("invalid agent version {} (want x.y.z)", strings::Quoted(requested))));
    }
    requested = bare;
  }
  const std::string running = runningVersion(ctx);
  std::lock_guard lock(mu_);
  if (running_) return Fail(kErrBusy);
  auto loaded = deps_.Store->Load(ctx);
  if (!loaded) return Fail(loaded.error());
  if (loaded->has_value()) {
    const JoinState& s = **loaded;
    // Failed joins and leaves get their own errors here, since the general test below would answer
    // both with kErrNotManaged.
    if (s.Op == kOpJoin && s.Step == kStepFailed) return Fail(kErrJoinPending);
    if (s.Op == kOpLeave && s.Step == kStepFailed) return Fail(kErrLeavePending);
  }
  if (!loaded->has_value() || (*loaded)->Op != kOpJoin || (*loaded)->Step != kStepDone ||
      !((*loaded)->Agent || (*loaded)->find(kKindPeer) != nullptr)) {
    return Fail(kErrNotManaged);
  }
  JoinState st = std::move(**loaded);
  auto acc = deps_.Account(ctx);
  if (!acc) return Fail(acc.error());
  if (requested.empty()) requested = acc->AgentVersion;
  if (deps_.Runtime != nullptr) {
    RoleSupport support = deps_.Runtime->Support(st.Role);
    if (!support.Supported) return Fail(Unsupported(support.Reason));
  }
  // What the runtime reports outranks the record, since this is the version a failed update goes
  // back to.
  std::string previous = !running.empty() ? running : st.AgentVersion;
  st.Update = AgentUpdate{.Version = requested,
                          .From = previous,
                          .Step = std::string(kUpdateRunning),
                          .StartedAt = Now()};
  st.ManagementURL = acc->ManagementURL;
  Persist(st);
  // Copied now because st is moved into the lambda below. Setting running_ under mu_ makes a
  // second call answer kErrBusy while it stays set.
  AgentUpdate answer = *st.Update;
  running_ = true;
  Hold([this, st = std::move(st), a = std::move(*acc), previous]() mutable {
    runUpdate(std::move(st), std::move(a), std::move(previous));
  });
  return answer;
}

void Engine::runUpdate(JoinState st, mesh::Account acc, std::string previous) {
  const std::string version = st.Update->Version;
  AgentSpec spec{.Version = version,
                 .ManagementURL = acc.ManagementURL,
                 .Hostname = st.PeerName,
                 .Role = st.Role};
  if (auto r = deps_.Runtime->Start(base_, spec); r) {
    st.Update->Step = std::string(kUpdateDone);
    st.AgentVersion = version;
    Info("netbird mesh: agent updated", {{"from", previous}, {"version", version}});
  } else {
    st.Update->Step = std::string(kUpdateFailed);
    st.Update->Error = updateFailure(r.error(), version);
    Info("netbird mesh: agent update failed", {{"version", version}, {"error", st.Update->Error}});
    // With equal versions there is nothing to go back to; a rollback would only repeat the start
    // that just failed.
    if (previous != version) {
      if (auto back = rollbackAgent(base_, st, acc.ManagementURL, previous); !back) {
        st.Update->Error += "; putting the agent back on " +
                            (previous.empty() ? std::string("its previous version") : previous) +
                            " failed: " + back.error().Message();
      } else {
        st.Update->Error += "; kept " + previous;
      }
    }
  }
  st.Update->FinishedAt = Now();
  Persist(st);
}

// Closes an update that was still running when the server stopped. If the agent already runs the
// wanted version, the update counts as done. Otherwise the agent is started on the version it runs
// now, or else From, or else the recorded one. With From 0.30.0, wanted 0.31.0 and no agent
// reporting, the target is 0.30.0.
void Engine::settleInterruptedUpdate(JoinState st) {
  AgentUpdate& u = *st.Update;
  const std::string running = runningVersion(base_);
  if (!running.empty() && running == u.Version) {
    u.FinishedAt = Now();
    u.Step = std::string(kUpdateDone);
    u.Error.clear();
    st.AgentVersion = running;
    Persist(st);
    return;
  }
  std::string target = !running.empty() ? running : !u.From.empty() ? u.From : st.AgentVersion;
  std::string url = st.ManagementURL;
  auto wait = deps_.PollEvery;
  // The account is asked only when the record lacks a URL or a target. Errors are retried, except
  // that an unconfigured connector ends the wait at once.
  while (url.empty() || target.empty()) {
    auto acc = deps_.Account(base_);
    if (acc) {
      if (url.empty()) url = acc->ManagementURL;
      if (target.empty()) target = acc->AgentVersion;
      break;
    }
    if (acc.error().Is(kErrNotConfigured)) break;
    Info("netbird mesh: interrupted agent update waits for the NetBird connector",
         {{"error", acc.error()}, {"retry_in", wait}});
    // The update stays "running" for the next start when the server stops meanwhile.
    if (base_.WaitFor(wait)) return;
    // Doubles up to the cap: a first wait of 2 s grows to 4, 8 and so on to 256, then 300.
    wait = std::min<std::chrono::nanoseconds>(wait * 2, kSettleMaxWait);
  }
  // Set in memory here but saved only after the rollback attempt. A stop in between leaves
  // "running" in the record, so the next start can settle it again.
  u.FinishedAt = Now();
  u.Step = std::string(kUpdateFailed);
  u.Error = "interrupted by a restart of keldra";
  if (!url.empty() && !target.empty()) {
    if (auto back = rollbackAgent(base_, st, url, target); !back) {
      st.Update->Error +=
          "; putting the agent back on " + target + " failed: " + back.error().Message();
    } else {
      st.Update->Error += "; the agent was put back on " + target + " — start the update again";
    }
  } else {
    u.Error +=
        "; no NetBird connector is configured any more, so the agent could not be put back on "
        "its previous version";
  }
  Persist(st);
}

}  // namespace keldra::netbird::mesh
