#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "deploy/compose/compose.h"
#include "deploy/compose/settings.h"
#include "deploy/controller/controller.h"
#include "deploy/state/files.h"
#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "lib/crypto/sha256.h"
#include "lib/record/json.h"
#include "platform/envvars/names.h"

namespace keldra::deploy::controller {

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto kVerifyLimit = 15s;
constexpr auto kKeyCheckLimit = 10s;
constexpr auto kKeyCheckEvery = 30s;
// How long the stack's containers must have been left alone before a service found stopped or
// removed counts as gone behind the controller's back.
constexpr auto kProjectQuiet = 10s;

Status RemoveIfPresent(const std::string& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    return Failf("remove {}: {}", p, std::strerror(errno));
  }
  return Ok();
}

Error CommandError(std::string_view what, const CommandResult& r, std::size_t lines) {
  return Wrap(fmt::format("{}: {}", what, tailLines(r.output, lines)), r.err.error());
}

}  // namespace

std::string hashJSON(const Json& value) { return crypto::Sha256Hex(value.dump()).substr(0, 16); }

std::string composeHash(const DesiredState& d, std::string_view traefik_image) {
  return hashJSON(Json{{"Compose", BuildComposeContent(d, traefik_image)},
                       {"Image", d.image},
                       {"HTTPPort", d.http_port},
                       {"RaftPort", d.raft_port},
                       {"IPv4", d.ipv4}});
}

std::string dbHash(const DesiredState& d) {
  if (d.db_mode != kDBModeManaged) return kAbsent;
  return hashJSON(record::ToJson(d.db));
}

std::string appHash(const DesiredState& d) {
  Json inputs{{"Image", d.image},        {"DBMode", d.db_mode},
              {"DBDSN", d.db_dsn},       {"HTTPPort", d.http_port},
              {"RaftPort", d.raft_port}, {"BackupPath", d.backup_host_path}};
  // Only when set: a record without restart requests keeps the hash it always had, so an
  // upgraded controller does not recreate the application for nothing.
  if (d.restart_generation != 0) inputs["Restart"] = d.restart_generation;
  // The server reads the machine's address from its environment as well; only when set, for
  // the same reason.
  if (!d.ipv4.empty()) inputs["IPv4"] = d.ipv4;
  return hashJSON(inputs);
}

std::string traefikHash(const DesiredState& d, std::string_view traefik_image) {
  if (!d.GatewayEnabled()) return kAbsent;
  // Only when set, so that a stack on the default image keeps the hash it always had; another
  // image may take other options, and its container must be made anew with them.
  if (traefik_image.empty()) return hashJSON(record::ToJson(*d.gateway));
  return hashJSON(Json{{"Gateway", record::ToJson(*d.gateway)}, {"Image", traefik_image}});
}

std::string netbirdHash(const DesiredState& d) {
  if (!d.netbird || !(d.netbird->enabled || d.netbird->drop_identity)) return kAbsent;
  return hashJSON(record::ToJson(*d.netbird));
}

appliedUnits unitsFor(const DesiredState& d) {
  return {.Compose = composeHash(d),
          .DB = dbHash(d),
          .App = appHash(d),
          .AppPullGeneration = d.pull_before_apply ? d.generation : 0,
          .Traefik = traefikHash(d),
          .NetBird = netbirdHash(d)};
}

std::optional<appliedUnits> readAppliedUnits(const std::string& data_dir) {
  auto text = ReadFileText(path::Join(data_dir, kAppliedUnitsFile));
  if (!text || !*text) return std::nullopt;
  Json j = Json::parse(**text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  appliedUnits units;
  try {
    record::FromJson(j, units);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return units;
}

void writeAppliedUnits(const std::string& data_dir, const appliedUnits& units) {
  (void)writeFileAtomic(path::Join(data_dir, kAppliedUnitsFile), record::ToJson(units).dump(),
                        0644);
}

bool hasEnvValue(std::string_view text, std::string_view key) {
  const std::string prefix = std::string(key) + "=";
  for (std::string_view line : strings::Split(text, "\n")) {
    line = strings::Trim(line);
    if (line.starts_with(prefix) && line.size() > prefix.size()) return true;
  }
  return false;
}

Status writeSecretFile(const std::string& p, std::string_view content) {
  return writeFileAtomic(p, content, 0600);
}

std::string Controller::path(const char* file) const { return path::Join(s_.stack_dir, file); }
std::string Controller::dataPath(const char* file) const { return path::Join(s_.data_dir, file); }

std::string Controller::stackImage() {
  if (stackImage_.empty()) stackImage_ = selfImage();
  if (!stackImage_.empty()) return stackImage_;
  return opts_.default_image.empty() ? std::string(DefaultImage()) : opts_.default_image;
}

std::string Controller::traefikImage() {
  auto text = ReadFileText(path(".env"));
  if (!text || !*text) return "";
  return envFileValue(**text, kTraefikImageVariable).value_or("");
}

std::string Controller::render(const DesiredState& d) {
  // Without an image of its own the desired state keeps the stack on the image it runs (the
  // controller's own, the same as the application's): the build's default could name another.
  if (!strings::Trim(d.image).empty()) return BuildComposeContent(d, traefikImage());
  return BuildComposeContentWithDefault(d, stackImage(), traefikImage());
}

Status Controller::moveServerSettings() {
  // Stacks of earlier releases mounted the server's settings as the stack's ".env.agent"; the
  // file now lives in the data directory, and the server must find its settings there.
  const std::string old_file = path(kLegacyServerEnvFile);
  const std::string new_file = dataPath(".env");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(old_file, ec) || path::Exists(new_file)) return Ok();
  auto text = ReadFileText(old_file);
  if (!text) return Fail(Wrap("read " + old_file, text.error()));
  if (!*text) return Ok();
  if (auto st = writeFileAtomic(new_file, **text, 0600); !st) {
    return Fail(Wrap("move the server's settings into the data directory", st.error()));
  }
  log_.Info("controller: the server's settings moved into the data directory",
            {{"from", old_file}, {"to", new_file}});
  return Ok();
}

Controller::ApplyResult Controller::applyCompose(const DesiredState& d) {
  const std::string text = render(d);
  const std::string key_file = path(kSetupKeyFile);
  if (d.NetBirdEnabled() && !d.netbird->setup_key.empty() && !path::Exists(key_file)) {
    if (auto st = writeSecretFile(key_file, ""); !st) {
      return {"", Fail(Wrap("write the setup key file", st.error()))};
    }
  }
  if (auto st = moveServerSettings(); !st) return {"", st};
  if (auto st = writeFileAtomic(path("docker-compose.yml"), text, 0600); !st) {
    return {"", Fail(Wrap("write compose", st.error()))};
  }
  for (const StackEnvValue& v : stackEnvValues(d)) {
    if (strings::Trim(v.value).empty()) continue;
    if (auto st = upsertEnvKey(path(".env"), v.key, v.value); !st) {
      return {"", Fail(Wrap(fmt::format("update stack .env ({})", v.key), st.error()))};
    }
  }
  return {"compose regenerated", Ok()};
}

std::vector<StackEnvValue> stackEnvValues(const DesiredState& d) {
  const std::string image(strings::Trim(d.image));
  // Without an image in the .env the stack file's own default counts, and the file names the
  // desired image there whenever the desired state has one.
  return {{kImageVariable, image, image},
          {platform::envvars::kPublishedPort, d.http_port, std::string(kDefaultPublishedPort)},
          {platform::envvars::kRaftPort, d.raft_port, std::string(kDefaultRaftPort)},
          {platform::envvars::kIPv4, d.ipv4, ""}};
}

bool Controller::runsWithStackEnv(const DesiredState& d) {
  auto text = ReadFileText(path(".env"));
  const std::string env = text && *text ? **text : std::string();
  for (const StackEnvValue& v : stackEnvValues(d)) {
    const std::string wanted(strings::Trim(v.value));
    if (wanted.empty()) continue;
    if (envFileValue(env, v.key).value_or(v.fallback) != wanted) return false;
  }
  return true;
}

Status Controller::removeService(const std::string& service) {
  auto ps = run_->docker({"ps", "-aq", "--filter", "label=com.docker.compose.project=" + s_.project,
                          "--filter", "label=com.docker.compose.service=" + service});
  if (!ps.err) return Fail(CommandError("list the " + service + " containers", ps, 3));
  const std::vector<std::string> ids = tailNonEmpty(ps.output, SIZE_MAX);
  if (ids.empty()) return Ok();
  std::vector<std::string> stop{"stop"}, rm{"rm", "-f"};
  stop.insert(stop.end(), ids.begin(), ids.end());
  rm.insert(rm.end(), ids.begin(), ids.end());
  if (auto r = run_->docker(stop); !r.err) return Fail(CommandError("stop " + service, r, 3));
  if (auto r = run_->docker(rm); !r.err) return Fail(CommandError("remove " + service, r, 3));
  return Ok();
}

void Controller::repairServices(const DesiredState& d, TimePoint t) {
  // Only services whose unit stands applied for this generation (a controller started anew
  // finds them so without applying anything): one failing or waiting is its unit's to retry.
  // A unit whose repair failed stays applied for the generation, and nothing but the next
  // repair, once its back-off has passed, would ever start its service again.
  std::vector<std::pair<std::string, std::string>> wanted;  // unit, service
  auto want = [&](const char* unit, const std::string& service) {
    const unitState& u = units_[unit];
    const bool repair_due = u.phase == "error" && !(t < u.nextRetry);
    if ((repair_due || (u.phase != "error" && u.phase != "applying")) && u.appliedGen == gen_) {
      wanted.emplace_back(unit, service);
    }
  };
  want("app", s_.app_service);
  if (d.db_mode == kDBModeManaged) want("db", "db");
  if (d.GatewayEnabled()) want("traefik", "traefik");
  if (d.NetBirdEnabled()) want("netbird", "netbird");
  if (wanted.empty()) return;
  auto ps = run_->docker({"ps", "-a", "--filter", "label=com.docker.compose.project=" + s_.project,
                          "--format", "{{.Label \"com.docker.compose.service\"}}\t{{.State}}"});
  if (!ps.err) {
    log_.Debug("controller: list the stack's containers", {{"error", ps.err.error()}});
    return;
  }
  std::map<std::string, std::string> states;
  for (const std::string& line : tailNonEmpty(ps.output, SIZE_MAX)) {
    auto fields = strings::Split(line, "\t");
    if (fields.size() != 2) continue;
    // A running container of the service wins over stopped ones beside it.
    std::string& state = states[std::string(fields[0])];
    if (state != "running") state = std::string(fields[1]);
  }
  // A listing without the controller's own container is not of this stack (another project
  // name, a controller run outside compose): nothing in it is the controller's to repair.
  if (!states.contains(s_.controller_service)) return;
  std::optional<bool> busy;
  for (const auto& [unit, service] : wanted) {
    auto it = states.find(service);
    const std::string state = it == states.end() ? "missing" : it->second;
    // Restarting is Docker's own restart policy at work; paused is someone's deliberate act.
    if (state == "running" || state == "restarting" || state == "paused") continue;
    if (!busy) busy = projectBusy(t);
    if (*busy) {
      if (!standingDown_) {
        log_.Info("controller: the stack's containers are being worked on — repairs wait",
                  {{"service", service}, {"state", state}});
      }
      standingDown_ = true;
      return;
    }
    log_.Warn("controller: repairing a service that is not running",
              {{"service", service}, {"state", state}});
    auto r = run_->compose({"up", "-d", "--no-deps", service});
    if (!r.err) {
      failUnit(unit, CommandError("repair " + service + " (" + state + ")", r, 6), t);
      continue;
    }
    markApplied(units_[unit], "repaired " + service + " (it was " + state + ")", t);
  }
  standingDown_ = false;
}

bool Controller::projectBusy(TimePoint t) {
  // Compose makes a container anew by renaming the old one to its short id, "_" and its name,
  // then making the new one (which may take a while) and only then removing the old: such a name
  // is a recreate under way, however long it has been quiet.
  auto names = run_->docker({"ps", "-a", "--no-trunc", "--filter",
                             "label=com.docker.compose.project=" + s_.project, "--format",
                             "{{.ID}}\t{{.Names}}"});
  if (names.err) {
    for (const std::string& line : tailNonEmpty(names.output, SIZE_MAX)) {
      auto fields = strings::Split(line, "\t");
      if (fields.size() != 2 || fields[0].size() < 12) continue;
      if (fields[1].starts_with(std::string(fields[0].substr(0, 12)) + "_")) return true;
    }
  }
  auto unix_seconds = [](TimePoint at) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count());
  };
  // Compose taking the stack down stops and removes its containers, bringing it up makes them
  // anew (stopping, renaming and replacing the old ones): each step is an event of a container
  // with the project's label. A service seen gone meanwhile is that work, not drift.
  std::vector<std::string> args{
      "events",         "--since",       unix_seconds(t - kProjectQuiet),
      "--until",        unix_seconds(t), "--filter",
      "type=container", "--filter",      "label=com.docker.compose.project=" + s_.project};
  for (const char* event : {"create", "start", "kill", "stop", "die", "destroy", "rename"}) {
    args.insert(args.end(), {"--filter", std::string("event=") + event});
  }
  args.insert(args.end(), {"--format", "{{.Action}}"});
  auto r = run_->docker(args);
  if (!r.err) {
    // Without the daemon's events the listing alone decides, as it always did.
    log_.Debug("controller: read the stack's container events", {{"error", r.err.error()}});
    return false;
  }
  return !firstLine(r.output).empty();
}

Controller::ApplyResult Controller::applyDB(const DesiredState& d) {
  if (d.db_mode == kDBModeManaged) {
    auto r = run_->compose({"up", "-d", "--wait", "db"});
    if (!r.err) return {"", Fail(CommandError("start db", r, 6))};
    return {"db running", Ok()};
  }
  if (auto st = removeService("db"); !st) return {"", st};
  return {"no managed db", Ok()};
}

Controller::ApplyResult Controller::applyApp(bool pull, const DesiredState&, bool& pulled) {
  pulled = false;
  const std::string& service = s_.app_service;
  if (pull) {
    auto r = run_->compose({"pull", service});
    if (!r.err) return {"", Fail(CommandError("pull " + service, r, 6))};
  }
  auto r =
      run_->compose({"up", "-d", "--no-deps", "--force-recreate", "--remove-orphans", service});
  if (!r.err) return {"", Fail(CommandError("recreate " + service, r, 6))};
  if (!pull) return {"recreated " + service, Ok()};
  if (auto prune = run_->docker({"image", "prune", "-f"}); !prune.err) {
    log_.Debug("controller: image prune (ignored)",
               {{"out", prune.output}, {"error", prune.err.error()}});
  } else {
    log_.Info("controller: pruned dangling images");
  }
  pulled = true;
  return {"pulled and recreated " + service, Ok()};
}

Controller::ApplyResult Controller::applyTraefik(const DesiredState& d) {
  if (d.GatewayEnabled()) {
    auto r = run_->compose({"up", "-d", "--wait", "traefik"});
    if (!r.err) return {"", Fail(CommandError("start traefik (gateway)", r, 6))};
    return {"traefik running", Ok()};
  }
  if (auto st = removeService("traefik"); !st) return {"", st};
  return {"gateway disabled", Ok()};
}

Controller::ApplyResult Controller::applyNetBird(const DesiredState& d) {
  const std::string key_file = path(kSetupKeyFile);
  if (d.NetBirdEnabled()) {
    const NetBirdProvision& nb = *d.netbird;
    auto vol = run_->docker({"volume", "create", kNetBirdVolume});
    if (!vol.err) return {"", Fail(CommandError("create netbird identity volume", vol, 3))};
    // The key rests on disk only while the container is created: every way out of here on
    // empties the file again, failures included.
    struct EmptyKeyFile {
      const std::string* path = nullptr;
      log::Logger* log = nullptr;
      ~EmptyKeyFile() {
        if (!path) return;
        if (auto st = writeSecretFile(*path, ""); !st) {
          log->Error("controller: empty the netbird setup key file", {{"error", st.error()}});
        }
      }
    } empty_on_exit;
    if (!nb.setup_key.empty()) {
      if (nb.setup_key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return {"", Failf("write the setup key file: the key holds a line break")};
      }
      empty_on_exit = {&key_file, &log_};
      if (auto st = writeSecretFile(key_file, "NB_SETUP_KEY=" + nb.setup_key + "\n"); !st) {
        return {"", Fail(Wrap("write the setup key file", st.error()))};
      }
    } else if (auto st = RemoveIfPresent(key_file); !st) {
      return {"", st};
    }
    auto r = run_->compose({"up", "-d", "netbird"});
    if (!r.err) return {"", Fail(CommandError("start netbird agent", r, 6))};
    if (auto st = verifyNetBird(nb.image); !st) return {"", st};
    if (!nb.setup_key.empty()) {
      return {"netbird agent running (the setup key is cleared from it once it has logged in)",
              Ok()};
    }
    return {"netbird agent running", Ok()};
  }
  (void)RemoveIfPresent(key_file);
  if (auto st = removeService("netbird"); !st) return {"", st};
  if (!d.netbird || !d.netbird->drop_identity) return {"netbird agent removed", Ok()};
  auto r = run_->docker({"volume", "rm", "-f", kNetBirdVolume});
  if (!r.err) return {"", Fail(CommandError("remove netbird identity volume", r, 3))};
  return {"netbird agent removed with its identity", Ok()};
}

Result<Controller::AgentContainer> Controller::netbirdContainer(const Context& ctx) {
  auto r = run_->output(
      ctx, {"ps", "-a", "--no-trunc", "--filter", "label=com.docker.compose.project=" + s_.project,
            "--filter", "label=com.docker.compose.service=netbird", "--format",
            "{{.ID}}\t{{.Image}}\t{{.State}}"});
  if (!r.err) return Fail(r.err.error());
  const std::string line = firstLine(r.output);
  auto fields = strings::Split(line, "\t");
  if (fields.size() < 3 || fields[0].empty()) return AgentContainer{};
  return AgentContainer{std::string(fields[0]), std::string(fields[1]), std::string(fields[2])};
}

Status Controller::verifyNetBird(const std::string& image) {
  if (opts_.netbirdState) return opts_.netbirdState(image);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kVerifyLimit);
  auto c = netbirdContainer(ctx);
  if (!c) return Fail(Wrap("check the netbird agent", c.error()));
  if (c->id.empty()) return Failf("the netbird agent container does not exist after starting it");
  if (c->image != image) return Failf("the netbird agent runs {}, not {}", c->image, image);
  if (c->state != "running") return Failf("the netbird agent is {}, not running", c->state);
  return Ok();
}

void Controller::netbirdKeyFollowUp(TimePoint t, const DesiredState& d) {
  if (!d.NetBirdEnabled() || d.netbird->setup_key.empty()) return;
  if (netbirdHash(d) != applied_.NetBird || units_["netbird"].phase != "applied") return;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kKeyCheckLimit);
  auto c = netbirdContainer(ctx);
  if (!c || c->id.empty() || c->state != "running") return;
  auto env = run_->output(
      ctx, {"inspect", "--format", "{{range .Config.Env}}{{println .}}{{end}}", c->id});
  if (!env.err || !hasEnvValue(env.output, "NB_SETUP_KEY")) return;
  if (t < keyCheckAt_ || t < agentsSkip_.get(c->id)) return;
  keyCheckAt_ = t + kKeyCheckEvery;
  auto status = run_->output(ctx, {"exec", c->id, "netbird", "status", "--json"});
  if (!status.err) {
    if (ctx.Done()) agentsSkip_.set(c->id, t + kAgentPause);
    return;
  }
  Json j = Json::parse(status.output, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  auto m = j.find("management");
  if (m == j.end() || !m->is_object()) return;
  auto connected = m->find("connected");
  if (connected == m->end() || !connected->is_boolean() || !connected->get<bool>()) return;
  if (auto st = writeSecretFile(path(kSetupKeyFile), ""); !st) {
    log_.Error("controller: empty the netbird setup key file", {{"error", st.error()}});
    return;
  }
  auto r = run_->compose({"up", "-d", "--force-recreate", "netbird"});
  if (!r.err) {
    failUnit("netbird", CommandError("recreate netbird agent without its setup key", r, 6), t);
    applied_.NetBird.clear();
    return;
  }
  unitState& u = units_["netbird"];
  u.phase = "applied";
  u.message = "netbird agent running (logged in; setup key cleared from its environment)";
  u.err.clear();
  u.updatedAt = t;
  log_.Info("controller: netbird agent logged in; recreated without its setup key");
}

}  // namespace keldra::deploy::controller
