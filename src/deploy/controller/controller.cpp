/*
 * Keeps a Docker Compose stack in line with a desired state read from the data directory, by
 * repeated passes rather than by events. A pass hashes what each unit should be, compares that
 * with the hash recorded at its last success, applies the units that differ and writes one
 * combined status. Compose goes first and the other units wait for it; the app also waits for a
 * managed database. The record of applied hashes and ports is written to disk, so a restarted
 * controller resumes from it, while failures and retry times live in memory. Ports that turn out
 * to be taken are rolled back, and ports edited by hand in the .env are turned into ordinary
 * requests. After an app change the controller may replace its own container.
 */
#include "deploy/controller/controller.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "deploy/compose/compose.h"
#include "deploy/state/files.h"
#include "deploy/state/requests.h"
#include "deploy/state/validate.h"
#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "lib/env/env.h"
#include "lib/record/json.h"
#include "platform/envvars/names.h"

namespace keldra::deploy::controller {

namespace {

using namespace std::chrono_literals;

constexpr auto kHeartbeat = 1h;
// Waits stop doubling once they reach this value, but they are not cut down to it: a wait of 160s
// still becomes 320s and then stays there.
constexpr auto kComposeWaitMax = 300s;
constexpr auto kBackOffMax = 60s;

// This order fixes how errors and messages are joined in the combined status. The order in which
// units are applied is spelled out separately in tick().
const char* const kUnitOrder[] = {"compose", "db", "app", "traefik", "netbird"};

// Fractions of a second are dropped downwards, so 12:00:05.9 is written as 12:00:05.
std::string Stamp(TimePoint t) {
  return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

// The first failure waits 2s and each further one doubles it: 4s, 8s, 16s, 32s. The sixth would
// give 64s and is cut to 60s. The loop ends once the limit is reached, so a very large count can
// neither overflow the duration nor spin for long.
std::chrono::seconds BackOff(long long failures) {
  std::chrono::seconds d = 2s;
  for (long long i = 1; i < failures && d < kBackOffMax; ++i) d *= 2;
  return std::min<std::chrono::seconds>(d, kBackOffMax);
}

}  // namespace

// Milliseconds appear as a three-digit fraction only when they are not zero: 250ms gives "250ms",
// 1500ms gives "1.500s", 90s gives "1m30s" and 3661s gives "1h1m1s". Anything finer than a
// millisecond is cut off.
std::string DurationText(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  const long long s = ms / 1000;
  const std::string frac = ms % 1000 ? fmt::format(".{:03}", ms % 1000) : "";
  if (s < 60) return fmt::format("{}{}s", s, frac);
  if (s < 3600) return fmt::format("{}m{}{}s", s / 60, s % 60, frac);
  return fmt::format("{}h{}m{}{}s", s / 3600, s / 60 % 60, s % 60, frac);
}

Controller::Controller(Options options)
    : opts_(std::move(options)),
      s_(opts_.settings),
      run_(opts_.run),
      clock_(opts_.clock ? opts_.clock : &SystemClock()),
      log_(opts_.logger) {
  // A runner passed in through the options takes precedence; the real one is built only when there
  // is none.
  if (!run_) {
    run_ = std::make_shared<ExecRunner>(RunnerOptions{.stack_dir = s_.stack_dir,
                                                      .project = s_.project,
                                                      .program = opts_.docker_program,
                                                      .stop = opts_.stop});
  }
  // Every unit gets an entry up front, so the first combined status already covers all five,
  // including those no pass has touched.
  for (const char* u : kUnitOrder) units_[u] = unitState{};
}

// Blocks until the context is done. The stack's real location and project are learned before the
// first Compose check, and no pass starts until that check succeeds.
void Controller::Run(const Context& ctx) {
  log_.Info("controller: starting",
            {{"stack_dir", s_.stack_dir}, {"data_dir", s_.data_dir}, {"project", s_.project}});
  if (opts_.managed_externally && opts_.managed_externally()) {
    log_.Warn(
        "controller: deployment is managed externally (Dokploy/Traefik) — compose mutation "
        "disabled");
    writeStatus({.generation = 0,
                 .phase = "disabled",
                 .message = "managed externally; keldra will not mutate the compose stack"});
    // In this mode the method returns before learnStack() and the Compose wait, but app jobs and
    // the NetBird agents loop are still served.
    serveAppJobsOnly(ctx);
    return;
  }
  learnStack();
  if (!waitForCompose(ctx)) return;
  // The thread joins when this object goes out of scope, so Run() does not return before the
  // agents loop has ended. That loop takes no stop token and has to end through the context.
  std::jthread agents([this, ctx] { netbirdAgentsLoop(ctx); });
  while (!ctx.Done()) {
    tick();
    // A pass can take long; if the stop came during it, no app jobs are started any more.
    if (ctx.Done()) break;
    appJobs();
    if (ctx.WaitFor(opts_.pass_interval)) break;
  }
}

// Asks Docker about the container this process runs in, to correct the configured project name and
// find the host path behind the stack directory's mount. What cannot be learned leaves the
// configured value in place, and a failed inspect is only logged at debug level.
void Controller::learnStack() {
  const std::string self(strings::Trim(opts_.hostname));
  if (self.empty()) return;
  auto r = run_->docker({"inspect", "--format",
                         "{{index .Config.Labels \"com.docker.compose.project\"}}\n"
                         "{{range .Mounts}}{{.Destination}}\t{{.Source}}\n{{end}}",
                         self});
  // The err field converts to true on success, here and in the other runner results, so the
  // negated test is the failure branch.
  if (!r.err) {
    log_.Debug("controller: own container unreadable", {{"error", r.err.error()}});
    return;
  }
  // The first line is the project label; each later line is a mount, written as its path in the
  // container, a tab and its path on the host. The views point into r.output, so r has to outlive
  // them.
  const std::vector<std::string_view> lines = strings::Split(r.output, "\n");
  Settings& s = opts_.settings;
  bool changed = false;
  // Compose names the project after the directory unless told otherwise; the stack file cannot
  // know that name, the controller's own container does.
  if (const std::string project(strings::Trim(lines.front()));
      !project.empty() && project != s.project) {
    log_.Info("controller: compose project found on its own container",
              {{"project", project}, {"configured", s.project}});
    s.project = project;
    changed = true;
    if (auto st = upsertEnvKey(path(".env"), "COMPOSE_PROJECT_NAME", project); !st) {
      log_.Error("controller: update stack .env (COMPOSE_PROJECT_NAME)", {{"error", st.error()}});
    }
  }
  // A host directory that was configured explicitly is not overridden by what Docker reports.
  if (s.stack_host_dir.empty()) {
    std::string host;
    for (std::string_view line : lines) {
      auto fields = strings::Split(strings::Trim(line), "\t");
      if (fields.size() == 2 && fields[0] == s.stack_dir) host = std::string(fields[1]);
    }
    // The switch happens only for an absolute path that differs from the current one and that
    // reachAt() has made usable from inside the container.
    if (!host.empty() && host != s.stack_dir && host.starts_with('/') && reachAt(host)) {
      // The data directory moves along when it lies within the stack directory. With the stack at
      // /stack, its data at /stack/data and the host path /srv/app, it becomes /srv/app/data. The
      // added slash keeps a sibling such as /stack2 from matching, and the step must precede the
      // change of stack_dir, whose old length it uses.
      if (s.data_dir == s.stack_dir || s.data_dir.starts_with(s.stack_dir + "/")) {
        s.data_dir = host + s.data_dir.substr(s.stack_dir.size());
      }
      s.stack_dir = host;
      s.stack_host_dir = host;
      changed = true;
      // Compose fills the stack file from this process's environment before the .env file:
      // both name the host path from now on, for every later `docker compose` of the stack.
      env::Set(platform::envvars::kStackHostDir, host);
      if (auto st = upsertEnvKey(path(".env"), platform::envvars::kStackHostDir, host); !st) {
        log_.Error(
            fmt::format("controller: update stack .env ({})", platform::envvars::kStackHostDir),
            {{"error", st.error()}});
      }
    }
  }
  // The runner was built with the old directory and project, so later Docker commands need it
  // pointed at the new ones.
  if (changed) run_->retarget(s_.stack_dir, s_.project);
}

// Makes the host path valid inside the container through a symlink to the mounted stack directory.
// Compose turns relative bind mounts into absolute paths that the daemon looks up on the host, so
// both sides have to agree on one path.
bool Controller::reachAt(const std::string& host) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A link left by an earlier start is accepted as it is. When nothing is there, or the path is no
  // link, the read yields an empty path and the link is created below.
  if (fs::read_symlink(host, ec) != fs::path(s_.stack_dir)) {
    fs::create_directories(fs::path(host).parent_path(), ec);
    // This call overwrites the error code of the directory creation; a missing parent still shows
    // up, because the link then fails too. It also fails when something else already occupies the
    // path.
    fs::create_symlink(s_.stack_dir, host, ec);
    if (ec) {
      log_.Error("controller: the stack directory cannot be reached at its host path",
                 {{"host_dir", host}, {"error", ec.message()}});
      return false;
    }
  }
  log_.Info("controller: stack directory found at its host path",
            {{"host_dir", host}, {"mounted_at", s_.stack_dir}});
  return true;
}

void Controller::serveAppJobsOnly(const Context& ctx) {
  std::jthread agents([this, ctx] { netbirdAgentsLoop(ctx); });
  while (!ctx.Done()) {
    appJobs();
    if (ctx.WaitFor(opts_.pass_interval)) break;
  }
}

Status Controller::checkCompose() {
  ExecResult r = RunCommand(
      {.argv = {opts_.docker_program, "compose", "version"}, .limit = opts_.compose_check_limit});
  if (r.status) return Ok();
  // A command killed at the time limit is reported apart from one that failed by itself, since a
  // slow daemon calls for patience rather than a new image.
  if (r.killed) {
    return Fail(Wrap("docker compose did not answer within a minute (slow or busy Docker daemon)",
                     r.status.error()));
  }
  if (strings::Trim(r.out).empty()) return Fail(r.status.error());
  // The command's own output is added because waitForCompose() searches this text for the phrases
  // that mean the plugin is missing.
  return Failf("{}: {}", r.status.error().Message(), strings::Trim(r.out));
}

// Returns true once Compose answers and false only when the context ends during a wait. There is
// no limit on the number of attempts.
bool Controller::waitForCompose(const Context& ctx) {
  auto delay = opts_.compose_wait_first;
  for (;;) {
    Status st = checkCompose();
    if (st) return true;
    const std::string text = st.error().Message();
    // This only selects the message shown to the user; both kinds of failure are retried in the
    // same way.
    const bool missing = text.starts_with("exec: ") ||
                         strings::Contains(text, "is not a docker command") ||
                         strings::Contains(text, "unknown command");
    log_.Error("controller: docker compose unavailable",
               {{"error", text}, {"retry_in", std::chrono::duration<double>(delay)}});
    writeStatus({.generation = 0,
                 .phase = "error",
                 .message = missing ? "docker compose plugin missing in image — rebuild with "
                                      "docker-cli-compose"
                                    : "waiting for docker compose to answer — retrying",
                 .error = text});
    if (ctx.WaitFor(delay)) return false;
    if (delay < kComposeWaitMax) delay *= 2;
  }
}

// One pass: read the desired state, settle which ports really apply, reconcile the units, then
// report. An unreadable state ends the pass before anything is changed or reported, and an absent
// one leaves the stack as it is.
void Controller::tick() {
  auto read = ReadDesiredState(s_.data_dir);
  if (!read) {
    log_.Error("controller: read desired-state", {{"error", read.error()}});
    return;
  }
  if (!*read) {
    if (lastHeartbeat_ == TimePoint{} || now() - lastHeartbeat_ > kHeartbeat) {
      lastHeartbeat_ = now();
      writeStatus({.generation = 0,
                   .phase = "idle",
                   .message = "no desired state yet — the stack runs its baseline"});
    }
    return;
  }
  seed(**read);
  // A record of an earlier release, or none, names no ports yet: those the running server was
  // made with, before this pass changes anything.
  if (applied_.RanHTTPPort.empty()) {
    std::tie(applied_.RanHTTPPort, applied_.RanRaftPort) = stackPorts();
  }
  // Looked up once and handed to the hash and drift checks below, so they all compare against the
  // same image.
  const std::string traefik_image = traefikImage();
  DesiredState wanted = std::move(**read);
  // Hand-set ports come first because they may file a new desired state that replaces the one just
  // read. Refused ports are then swapped out by effective(), and everything after this works on
  // that result.
  if (auto adopted = adoptHandSetPorts(wanted, traefik_image)) wanted = std::move(*adopted);
  const DesiredState d = effective(wanted);
  gen_ = d.generation;
  if (gen_ > handPortsGen_) handPortsNote_.clear();
  if (!strings::Trim(d.image).empty()) jobImage_ = std::string(strings::Trim(d.image));
  backupHostPath_ = d.backup_host_path;
  // Has to run before the compose unit is reconciled: it clears recorded hashes, and that is what
  // makes the units below apply again in this same pass.
  detectDrift(d, traefik_image);
  const TimePoint t = now();
  const bool compose_in_place =
      reconcile("compose", composeHash(d, traefik_image), applied_.Compose, t, d,
                [this](const DesiredState& x) { return applyCompose(x); });
  // With Compose failed or still backing off, the other units are left for a later pass, as they
  // depend on the files it puts in place. The status is written either way.
  if (compose_in_place) {
    reconcile("db", dbHash(d), applied_.DB, t, d,
              [this](const DesiredState& x) { return applyDB(x); });
    reconcileApp(d, t);
    reconcile("traefik", traefikHash(d, traefik_image), applied_.Traefik, t, d,
              [this](const DesiredState& x) { return applyTraefik(x); });
    reconcile("netbird", netbirdHash(d), applied_.NetBird, t, d,
              [this](const DesiredState& x) { return applyNetBird(x); });
    netbirdKeyFollowUp(t, d);
    repairServices(d, t);
  }
  writeAggregate(d);
}

// Brings one unit to the wanted hash and returns true only if it is there now. The applied_hash
// argument refers to a field of applied_, so setting it on success also changes the record that is
// written out next.
bool Controller::reconcile(const std::string& name, const std::string& hash,
                           std::string& applied_hash, TimePoint t, const DesiredState& d,
                           const Applier& apply) {
  unitState& u = units_[name];
  // The recorded hash can match while the unit is still in error, for instance when a failed
  // change was withdrawn again. It is then applied once more so that the error clears.
  const bool retrying = hash == applied_hash && u.phase == "error";
  if (hash == applied_hash && !retrying) {
    u.appliedGen = gen_;
    return true;
  }
  if (!retrying && t < u.nextRetry) return false;
  // A retry of an unchanged hash skips the back-off when a newer generation has arrived since the
  // failure. With a changed hash the back-off holds, whatever the generation.
  if (retrying && t < u.nextRetry && u.failedGen >= gen_) return false;
  u.phase = "applying";
  u.message = "applying " + name;
  u.err.clear();
  u.updatedAt = t;
  // Each applier works on its own copy: nothing it does can change what the next unit sees.
  const DesiredState copy = d;
  ApplyResult r = apply(copy);
  if (!r.err) {
    failUnit(name, r.err.error(), t);
    return false;
  }
  // Recorded after success only. A crash in the middle of an apply therefore leaves the old hash,
  // and the next start does the work again.
  applied_hash = hash;
  markApplied(u, r.message, t);
  writeAppliedUnits(s_.data_dir, applied_);
  log_.Info("controller: applied", {{"unit", name}});
  return true;
}

void Controller::markApplied(unitState& u, std::string message, TimePoint t) {
  u.failures = 0;
  u.nextRetry = {};
  u.appliedGen = gen_;
  u.phase = "applied";
  u.message = std::move(message);
  u.err.clear();
  u.updatedAt = t;
}

void Controller::failUnit(const std::string& name, const Error& err, TimePoint t) {
  unitState& u = units_[name];
  u.failures++;
  u.failedGen = gen_;
  const auto back_off = BackOff(u.failures);
  // The wait counts from the time passed in, which tick() takes before it reconciles, so the time
  // a slow apply needed is part of it.
  u.nextRetry = t + back_off;
  u.phase = "error";
  u.message = "apply failed";
  u.err = err.Message();
  u.updatedAt = t;
  log_.Error("controller: apply failed", {{"unit", name},
                                          {"attempt", u.failures},
                                          {"retry_in", DurationText(back_off)},
                                          {"error", u.err}});
}

// The app has its own variant of reconcile(), because it can also be due for an image pull with an
// unchanged hash, waits for the database and may have to go back to earlier ports.
void Controller::reconcileApp(const DesiredState& d, TimePoint t) {
  unitState& u = units_["app"];
  // One pull per generation: with 7 recorded and generation 8 asking for it, a pull is due; once 8
  // is recorded, later passes skip it.
  const bool pull = d.pull_before_apply && applied_.AppPullGeneration < d.generation;
  const std::string hash = appHash(d);
  // The database has just been reconciled, so a hash that still differs means it failed or is
  // backing off. Outside managed mode there is nothing to wait for.
  const bool db_pending = d.db_mode == kDBModeManaged && dbHash(d) != applied_.DB;
  if (hash != applied_.App || pull) {
    if (db_pending) {
      u.phase = "idle";
      u.message = "waiting for db";
      u.err.clear();
      u.updatedAt = t;
    } else if (!(t < u.nextRetry)) {
      u.phase = "applying";
      u.message = "recreating " + s_.app_service;
      u.err.clear();
      u.updatedAt = t;
      // Published before the recreate starts, since the call below blocks and the status would
      // otherwise show the previous phase until it returns.
      writeAggregate(d);
      bool pulled = false;
      const DesiredState copy = d;
      ApplyResult r = applyApp(pull, copy, pulled);
      if (!r.err) {
        failUnit("app", r.err.error(), t);
        // The message is replaced after failUnit(), which sets its own. The back-off it set still
        // applies, so the return to the old ports comes with the next due attempt.
        if (refusePorts(d, r.err.error())) u.message = "going back to the ports that ran";
      } else {
        applied_.App = hash;
        if (pulled) applied_.AppPullGeneration = d.generation;
        // Read from the .env after a successful start, so these are ports the server is known to
        // have come up on. A later refusal falls back to them.
        std::tie(applied_.RanHTTPPort, applied_.RanRaftPort) = stackPorts();
        if (!applied_.RefusedReason.empty()) {
          r.message = fmt::format("{} on port {} again: {}", r.message, applied_.RanHTTPPort,
                                  applied_.RefusedReason);
        }
        markApplied(u, r.message, t);
        writeAppliedUnits(s_.data_dir, applied_);
        log_.Info("controller: applied",
                  {{"unit", "app"}, {"generation", d.generation}, {"pulled", pulled}});
        // Each successful app apply allows one new self-update attempt, as the image may have
        // changed.
        selfUpdated_ = false;
        selfUpdateIfStale(d);
      }
    }
  }
  // A generation that asked nothing new of the app still counts as applied to it.
  if (applied_.App == hash &&
      (!d.pull_before_apply || applied_.AppPullGeneration >= d.generation)) {
    units_["app"].appliedGen = gen_;
  }
}

// Both ports have to match the refused pair, including one left empty. If 9090 with no cluster
// port was refused, 9090 with a cluster port named is a new request.
bool Controller::asksRefusedPorts(const DesiredState& d) const {
  return !(applied_.RefusedHTTPPort.empty() && applied_.RefusedRaftPort.empty()) &&
         d.http_port == applied_.RefusedHTTPPort && d.raft_port == applied_.RefusedRaftPort;
}

// Returns the state to act on while a refusal is recorded. Say the server ran on 8080, and 9090
// was refused: a state still asking for 9090 is changed to 8080, one naming 8080 passes through
// with the reason kept, and one naming 9191 clears the refusal and gets its own try.
DesiredState Controller::effective(const DesiredState& d) {
  if (applied_.RefusedHTTPPort.empty() && applied_.RefusedRaftPort.empty()) return d;
  const bool moves = (!d.http_port.empty() && d.http_port != applied_.RanHTTPPort) ||
                     (!d.raft_port.empty() && d.raft_port != applied_.RanRaftPort);
  // Taken back to the ports that ran: the refusal stands, and its reason is still to be told.
  if (!asksRefusedPorts(d) && !moves) return d;
  if (!asksRefusedPorts(d)) {
    // Other ports asked for since: they get their own try.
    applied_.RefusedHTTPPort.clear();
    applied_.RefusedRaftPort.clear();
    applied_.RefusedReason.clear();
    writeAppliedUnits(s_.data_dir, applied_);
    return d;
  }
  // Only the ports refused: a port left unnamed stays so, as the desired state taken back has it.
  DesiredState e = d;
  if (!applied_.RefusedHTTPPort.empty()) e.http_port = applied_.RanHTTPPort;
  if (!applied_.RefusedRaftPort.empty()) e.raft_port = applied_.RanRaftPort;
  return e;
}

// A missing or unreadable .env, an absent key and a blank value all give the default port, so
// neither result depends on the file being there.
std::pair<std::string, std::string> Controller::stackPorts() {
  auto text = ReadFileText(path(".env"));
  const std::string env = text && *text ? **text : std::string();
  auto value = [&](const char* key, std::string_view fallback) {
    std::string v(strings::Trim(envFileValue(env, key).value_or("")));
    return v.empty() ? std::string(fallback) : v;
  };
  return {value(platform::envvars::kPublishedPort, kDefaultPublishedPort),
          value(platform::envvars::kRaftPort, kDefaultRaftPort)};
}

// Docker gives no separate code for this here, so the wording decides: the first phrase comes from
// its port allocator, the second is the system's bind error.
bool portTakenError(std::string_view text) {
  return strings::Contains(text, "port is already allocated") ||
         strings::Contains(text, "address already in use");
}

// Records a refusal and returns true only if the error is about a taken port, earlier ports are
// known and the state asks for different ones. Otherwise the failure stays an ordinary one that is
// retried.
bool Controller::refusePorts(const DesiredState& d, const Error& err) {
  if (!portTakenError(err.Message())) return false;
  if (applied_.RanHTTPPort.empty() || applied_.RanRaftPort.empty()) return false;
  const bool moved = (!d.http_port.empty() && d.http_port != applied_.RanHTTPPort) ||
                     (!d.raft_port.empty() && d.raft_port != applied_.RanRaftPort);
  if (!moved) return false;
  std::vector<std::string> asked;
  if (!d.http_port.empty() && d.http_port != applied_.RanHTTPPort) asked.push_back(d.http_port);
  if (!d.raft_port.empty() && d.raft_port != applied_.RanRaftPort) asked.push_back(d.raft_port);
  // Both ports are kept as asked, even if just one moved, because asksRefusedPorts() compares the
  // pair.
  applied_.RefusedHTTPPort = d.http_port;
  applied_.RefusedRaftPort = d.raft_port;
  applied_.RefusedReason = fmt::format(
      "the server could not start on port {} (in use on this machine), so the stack went back "
      "to ports {} and {}, which ran before; choose other ports",
      strings::Join(asked, " or "), applied_.RanHTTPPort, applied_.RanRaftPort);
  // The application is made anew on the ports that ran, whatever its hash says.
  applied_.App.clear();
  writeAppliedUnits(s_.data_dir, applied_);
  // Nothing is to ask for these ports again: not the next request, which starts from the desired
  // state (an HTTP port change alone would otherwise carry the refused cluster port along), and
  // not a controller that lost its record.
  if (auto taken = WithdrawRefusedPorts(s_.data_dir, d.http_port, d.raft_port,
                                        applied_.RanHTTPPort, applied_.RanRaftPort);
      !taken) {
    // Not fatal: as long as the state still names the refused pair, effective() replaces the ports
    // on each pass.
    log_.Error("controller: the desired state still asks for the ports it went back from",
               {{"error", taken.error()}});
  }
  log_.Warn("controller: the server cannot start on the ports asked for — going back",
            {{"http_port", d.http_port},
             {"raft_port", d.raft_port},
             {"back_to_http_port", applied_.RanHTTPPort},
             {"back_to_raft_port", applied_.RanRaftPort},
             {"error", err.Message()}});
  return true;
}

// Compares the ports in the .env with the desired ones and files valid differences as a port
// change. It returns the newly read state, or nothing when the caller should carry on with what it
// has.
std::optional<DesiredState> Controller::adoptHandSetPorts(const DesiredState& d,
                                                          std::string_view traefik_image) {
  // Since effective() is called only for the refused pair, it takes the branch that swaps ports
  // and does not clear the refusal.
  const DesiredState as_run = asksRefusedPorts(d) ? effective(d) : d;
  // The compose step writes the desired ports into the .env: until it has, a difference there
  // is its own work still to do.
  if (applied_.Compose.empty() || composeHash(as_run, traefik_image) != applied_.Compose) {
    return std::nullopt;
  }
  auto text = ReadFileText(path(".env"));
  const std::string env = text && *text ? **text : std::string();
  struct Port {
    const char* key;
    const char* what;
    std::string desired, other, by_hand;
  } ports[] = {{platform::envvars::kPublishedPort, "HTTP port", as_run.http_port, as_run.raft_port},
               {platform::envvars::kRaftPort, "cluster port", as_run.raft_port, as_run.http_port}};
  std::string http, raft;
  std::vector<std::string> said;
  for (Port& p : ports) {
    // Where the desired state names no port the compose step writes none: the .env rules.
    if (p.desired.empty()) continue;
    p.by_hand = std::string(strings::Trim(envFileValue(env, p.key).value_or(p.desired)));
    if (p.by_hand == p.desired) continue;
    Status valid = ValidatePortText(p.what, p.by_hand);
    // The comparison is with the other port as desired, not as edited. Swapping 8080 and 7000 by
    // hand is therefore turned down for both, and both are written back.
    if (valid && p.by_hand == p.other) {
      valid = Failf("it is the stack's {} already", std::string_view(p.what) == "HTTP port"
                                                        ? "cluster port"
                                                        : "HTTP port");
    }
    if (!valid) {
      said.push_back(fmt::format("{}={} set by hand in the stack's .env was not taken ({}): the "
                                 "stack keeps {} {}",
                                 p.key, p.by_hand, valid.error().Message(), p.what, p.desired));
      // Putting the desired value back removes the difference, so the next pass does not reject
      // the same edit again.
      if (auto st = upsertEnvKey(path(".env"), p.key, p.desired); !st) {
        log_.Error("controller: write back the stack's port", {{"error", st.error()}});
      }
      continue;
    }
    (std::string_view(p.key) == platform::envvars::kPublishedPort ? http : raft) = p.by_hand;
    said.push_back(fmt::format("{}={} set by hand in the stack's .env taken as the stack's {}",
                               p.key, p.by_hand, p.what));
  }
  if (said.empty()) return std::nullopt;
  handPortsNote_ = strings::Join(said, "; ");
  handPortsGen_ = d.generation;
  log_.Warn("controller: ports set by hand in the stack's .env", {{"said", handPortsNote_}});
  // With nothing but rejected values the desired state stays as it is, and just the note remains
  // to be shown.
  if (http.empty() && raft.empty()) return std::nullopt;
  auto filed = RequestPortChange(s_.data_dir, "", "", http, raft, Deployment{.in_container = true});
  if (!filed) {
    log_.Error("controller: file the ports set by hand", {{"error", filed.error()}});
    return std::nullopt;
  }
  auto read = ReadDesiredState(s_.data_dir);
  if (!read || !*read) return std::nullopt;
  // The note is tied to the generation the request produced, so tick() does not clear it in this
  // pass but once a newer one arrives.
  handPortsGen_ = (*read)->generation;
  return std::move(**read);
}

// Fills the applied record once per process, from the first source that works: the saved record,
// the previous controller's state, or a comparison with what is on disk. If none fits, the record
// stays empty and the units count as not applied.
void Controller::seed(const DesiredState& d) {
  if (seeded_) return;
  seeded_ = true;
  if (auto units = readAppliedUnits(s_.data_dir)) {
    applied_ = *units;
    return;
  }
  if (auto text = ReadFileText(dataPath(kLegacyAppliedStateFile)); text && *text) {
    // Parsing without exceptions turns malformed JSON into a discarded value, which falls through
    // to the comparison below.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(**text, nullptr, false);
    if (!j.is_discarded()) {
      if (auto legacy = DesiredStateFromJson(j)) {
        applied_ = unitsFor(*legacy);
        log_.Info("controller: migrated applied state from the previous controller",
                  {{"generation", legacy->generation}});
        writeAppliedUnits(s_.data_dir, applied_);
        return;
      }
    }
  }
  DesiredState baseline = d;
  baseline.gateway.reset();
  baseline.netbird.reset();
  baseline.generation = 0;
  baseline.pull_before_apply = false;
  // A restart asked for is still to be carried out, even on a stack that runs as wanted.
  baseline.restart_generation = 0;
  // The stack file alone cannot tell: the server takes its ports, image and address from the
  // stack's .env, which a first request changes without changing the file.
  auto on_disk = ReadFileText(path("docker-compose.yml"));
  if (on_disk && *on_disk && **on_disk == render(baseline) && runsWithStackEnv(baseline)) {
    // Only the database and app hashes are taken over, which spares those containers a recreate.
    // The other hashes stay empty, so Compose, Traefik and NetBird are still applied.
    applied_ = appliedUnits{.DB = dbHash(baseline), .App = appHash(baseline)};
    log_.Info("controller: running stack matches the desired topology — app recreate skipped");
  }
}

// Looks for a stack file changed behind the controller's back. If the recorded Compose hash
// already differs, the file is about to be rewritten anyway and there is nothing to check. A
// missing or unreadable file counts as drift.
void Controller::detectDrift(const DesiredState& d, std::string_view traefik_image) {
  if (applied_.Compose.empty() || applied_.Compose != composeHash(d, traefik_image)) return;
  auto on_disk = ReadFileText(path("docker-compose.yml"));
  if (on_disk && *on_disk && **on_disk == render(d)) return;
  log_.Warn("controller: docker-compose.yml drifted from the applied desired state — restoring");
  // The app hash is left alone, so restoring the file does not by itself recreate the server.
  applied_.Compose.clear();
  applied_.DB.clear();
  applied_.Traefik.clear();
  applied_.NetBird.clear();
}

// Folds the units into one phase in which an error outranks applying, and applying outranks
// applied. With an error present the collected messages give way to a general one, while the
// per-service entries keep their own.
void Controller::writeAggregate(const DesiredState& d) {
  ControllerStatus st{.generation = d.generation,
                      .phase = "applied",
                      .pull_applied_generation = applied_.AppPullGeneration};
  std::vector<std::string> errors, messages;
  for (const char* name : kUnitOrder) {
    const unitState& u = units_[name];
    ServiceStatus ss{.phase = u.phase,
                     .message = u.message,
                     .error = u.err,
                     .applied_generation = u.appliedGen,
                     .failed_generation = u.failedGen};
    if (u.updatedAt != TimePoint{}) ss.updated_at = Stamp(u.updatedAt);
    if (u.phase == "error" && u.nextRetry != TimePoint{}) {
      ss.next_retry = Stamp(u.nextRetry);
      ss.attempts = u.failures;
    }
    if (u.phase == "error") errors.push_back(std::string(name) + ": " + u.err);
    if (u.phase == "applying") {
      st.phase = "applying";
      messages.push_back(u.message);
    }
    if (std::string_view(name) == "app" && u.phase == "applied" && !u.message.empty()) {
      messages.push_back(u.message);
    }
    if (std::string_view(name) == "compose" && !handPortsNote_.empty()) {
      messages.push_back(handPortsNote_);
    }
    st.services[name] = std::move(ss);
  }
  if (!errors.empty()) {
    st.phase = "error";
    st.error = strings::Join(errors, " | ");
    st.message = "some services failed to apply (retrying)";
  } else if (!messages.empty()) {
    st.message = strings::Join(messages, "; ");
  }
  writeStatus(std::move(st));
}

void Controller::writeStatus(ControllerStatus status) {
  // The time is blanked before the comparison so that it cannot make two otherwise equal statuses
  // differ; repeated passes without a change then cause no write.
  status.updated_at.clear();
  const std::string text = record::ToJson(status).dump();
  if (haveLastStatus_ && text == lastStatus_) return;
  lastStatus_ = text;
  haveLastStatus_ = true;
  status.updated_at = Stamp(now());
  if (auto st = WriteControllerStatus(s_.data_dir, status.generation, status.phase, status.message,
                                      status.error, status.updated_at, status.services,
                                      status.pull_applied_generation);
      !st) {
    log_.Error("controller: write status", {{"error", st.error()}});
  }
}

// Resolves a service to its container and that to its image ID. A service without a container
// gives an empty string rather than an error, so callers have to test for both.
Result<std::string> Controller::serviceImageID(const std::string& service) {
  auto ps = run_->compose({"ps", "-q", service});
  if (!ps.err) return Fail(ps.err.error());
  const std::string id = firstLine(ps.output);
  if (id.empty()) return std::string();
  auto inspect = run_->docker({"inspect", "--format", "{{.Image}}", id});
  if (!inspect.err) return Fail(inspect.err.error());
  return firstLine(inspect.output);
}

// The controller and the app are expected to share an image, so differing IDs mean the controller
// still runs the older one. IDs are compared instead of tags, because a tag can stay the same
// while its image changes.
void Controller::selfUpdateIfStale(const DesiredState& d) {
  if (selfUpdated_) return;
  auto app = serviceImageID(s_.app_service);
  if (!app || app->empty()) {
    log_.Debug("controller: self-update skipped — app image id unavailable",
               {{"error", app ? std::string("empty image id") : app.error().Message()}});
    return;
  }
  auto self = serviceImageID(s_.controller_service);
  if (!self || self->empty()) {
    log_.Debug("controller: self-update skipped — controller image id unavailable",
               {{"error", self ? std::string("empty image id") : self.error().Message()}});
    return;
  }
  if (*app == *self) return;
  // Set before the attempt, so a helper that fails to start is not tried again until the next
  // successful app apply.
  selfUpdated_ = true;
  log_.Info("controller: self-update — recreating controller onto the app's new image",
            {{"app_image", *app}, {"controller_image", *self}});
  unitState& u = units_["app"];
  u.phase = "applied";
  u.message = "recreating controller onto the new image";
  u.err.clear();
  u.updatedAt = now();
  // The status goes out first, because the recreate replaces this very process.
  writeAggregate(d);
  // A separate container does the work, since a Compose command run from here would die with the
  // container it replaces. The fixed name lets a leftover helper be removed first; that removal
  // usually finds nothing, so its result is ignored.
  const std::string name = s_.controller_service + "-selfupdate";
  (void)run_->docker({"rm", "-f", name});
  // The values travel as the script's positional parameters ($1, $2, $3), never inside the
  // script text, so that no name or path can add shell of its own.
  auto r =
      run_->docker({"run",
                    "-d",
                    "--rm",
                    "--name",
                    name,
                    "-v",
                    s_.docker_socket + ":/var/run/docker.sock",
                    "-v",
                    s_.stack_dir + ":" + s_.stack_dir,
                    "-w",
                    s_.stack_dir,
                    "--entrypoint",
                    "sh",
                    *app,
                    "-c",
                    "sleep 3; docker compose -p \"$1\" --project-directory \"$2\" up -d --no-deps "
                    "--force-recreate \"$3\"",
                    "selfupdate",
                    s_.project,
                    s_.stack_dir,
                    s_.controller_service});
  if (!r.err) {
    log_.Error("controller: self-update helper spawn failed",
               {{"out", r.output}, {"error", r.err.error()}});
  }
}

}  // namespace keldra::deploy::controller
