/*
 * Registers the HTTP routes that let two clusters exchange data over a bridge, and puts bridge
 * settings into force. A posted form is parsed and checked, its masked secret is resolved against
 * the one in force, and the result is applied to the running controller, then written to the
 * settings file, then published to the other nodes. A joining node reaches the same
 * apply-and-record step without a form. Settings are read back through the running controller,
 * with the values held at start as fallback, and the secret leaves the GET routes only in masked
 * form. The handlers keep a reference to the controller, so it must outlive the routes.
 */
#include "app/clusternode/bridge_routes.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "api/apperror/apperror.h"
#include "api/httputil/respond.h"
#include "cluster/bridge/picker.h"
#include "cluster/bridge/receiver.h"
#include "cluster/bridge/uplink.h"
#include "cluster/raft/control/catalog.h"
#include "cluster/raft/federation_handler.h"
#include "cluster/raft/service.h"
#include "lib/base/strings.h"
#include "lib/http/binding.h"
#include "platform/envvars/names.h"

namespace keldra::app::clusternode {

namespace {

using api::httputil::WriteError;
using api::httputil::WriteJSON;

// Must stay below kMinLengthToShowTail: MaskSecret subtracts it from the secret's length, and an
// unsigned size would wrap around on a shorter secret.
constexpr std::size_t kShownTail = 4;

// A member the binder has checked to be text when present; absent or null reads as empty.
std::string TextMember(const nlohmann::json& body, std::string_view name) {
  // On a body that is not an object, find gives end(), so that reads as empty too.
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// At this length the four shown characters still leave twelve hidden.
constexpr std::size_t kMinLengthToShowTail = 16;

}  // namespace

// An empty secret stays empty, so the form can tell "none set" from "set". Fifteen characters give
// eight asterisks alone; sixteen, such as "abcdefghijklmnop", give "********mnop".
// SaveBridgeSettings compares posted text with this output, so the result must depend on the
// secret alone.
std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return "";
  if (secret.size() < kMinLengthToShowTail) return "********";
  return "********" + std::string(secret.substr(secret.size() - kShownTail));
}

namespace {

// The bridge settings as the administrator's form posts them, checked: the message of a
// refusal is the answer's.
struct BridgeForm {
  // As typed, untrimmed; it may still be the mask until SaveBridgeSettings resolves it.
  std::string secret;
  std::string advertise_url;
  std::string mode;  // normalised
  // Trimmed, without blanks, and each one an http or https URL once ReadBridgeForm succeeds.
  std::vector<std::string> seeds;
};

// Touches no running state, so a refused form leaves the bridge as it was.
Result<BridgeForm> ReadBridgeForm(http::Request& req, bool tls) {
  // The binder's own messages, never the JSON library's: those quote the body back.
  auto j = http::BindJSON(
      req, http::Rules().String("shared_secret").String("advertise_url").String("mode"));
  if (!j) return Fail(Error(j.error().message));
  BridgeForm form;
  form.secret = TextMember(*j, "shared_secret");
  // The URL the cluster reaches this node at: https where it serves TLS, whichever scheme the
  // form proposed.
  form.advertise_url = cluster::raft::control::BrowserURL(
      TextMember(*j, "advertise_url"),
      tls ? std::vector<std::string>{"https"} : std::vector<std::string>{});
  // The binder's rules cover only the three text members, so the list is checked by hand. Absent
  // or null means no seeds.
  if (auto list = j->find("remote_seeds"); list != j->end() && !list->is_null()) {
    if (!list->is_array()) return Fail(Error("remote_seeds must be a list of URLs"));
    for (const auto& s : *list) {
      if (!s.is_string()) return Fail(Error("remote_seeds must be a list of URLs"));
      std::string t(strings::Trim(s.get_ref<const std::string&>()));
      // Blank entries are dropped before the mode check below, so a list holding only " " counts
      // as no seeds.
      if (!t.empty()) form.seeds.push_back(std::move(t));
    }
  }
  form.mode = cluster::bridge::NormalizeMode(TextMember(*j, "mode"));
  // Compared after normalising, so the test sees the same spelling that is later saved. Only a
  // receiving node may do without seeds, as it ships to no one.
  if (form.mode != "receive" && form.seeds.empty()) {
    return Fail(
        Error("hub URL is required in this mode — the sender ships to the remote seed URLs"));
  }
  // Runs in every mode: seeds sent along with "receive" must be valid too.
  for (const auto& s : form.seeds) {
    if (!cluster::bridge::IsHTTPURL(s)) {
      return Fail(Error("remote seed URLs must be http or https URLs: " + s));
    }
  }
  return form;
}

// POST /raft/bridge: switches the bridge on with the form's settings, records them in the
// settings file and hands them to the cluster's other nodes.
void SaveBridgeSettings(Controller& c, const Controller::BridgeSettingsView& file,
                        const RaftEnvWriter& write_env, bool tls, http::Request& req,
                        http::Response& res) {
  if (!c.Raft().Enabled()) return WriteError(res, 503, "raft disabled");
  auto form = ReadBridgeForm(req, tls);
  if (!form) return WriteError(res, 400, form.error().Message());
  // The form shows the secret masked; sent back unchanged, it keeps the one in force.
  const std::string current = c.BridgeSettings(file).secret;
  // Without this, saving an untouched form would store the mask itself as the secret:
  // "********mnop" would replace "abcdefghijklmnop".
  if (!form->secret.empty() && form->secret == MaskSecret(current)) form->secret = current;
  // Trimming serves the test only; a secret with outer spaces is saved with them.
  if (strings::Trim(form->secret).empty()) {
    return WriteError(res, 400, "a shared secret is required");
  }
  if (auto st =
          SaveBridge(c, write_env, form->secret, form->seeds, form->mode, form->advertise_url);
      !st) {
    return api::apperror::WriteReason(req, res, 500, "", st.error().Message());
  }
  // The other nodes take the settings over from the cluster's configuration: whichever of them
  // leads later runs the same bridge.
  if (auto st = c.PublishSavedBridge(api::httputil::RequestContext(req)); !st) {
    // The answer is still a success, because this node already runs and has recorded the settings.
    c.Logger().Warn("raft: publishing the saved bridge settings failed (retried)",
                    {{"error", st.error()}});
  }
  WriteJSON(res, 200, {{"saved", true}});
}

}  // namespace

nlohmann::ordered_json BridgeSamples(Controller& c) {
  auto picker = c.GetBridgePicker();
  // Becomes JSON null, which differs from the empty array of a picker that has no samples yet.
  if (!picker) return nullptr;
  nlohmann::ordered_json samples = nlohmann::ordered_json::array();
  for (const auto& s : picker->Snapshot()) samples.push_back(ToJson(s));
  return samples;
}

void RegisterBridgeRoutes(const http::RouteGroup& api, const ClusterRouteDeps& deps) {
  Controller& c = deps.cluster;
  const std::vector<http::Middleware> admin = {deps.user_or_node, deps.admin};

  // Open: the signature over each request authenticates the other cluster.
  api.POST("/raft/bridge/replicate",
           [&c](http::Request& req, http::Response& res) {
             // Fetched per request rather than at registration, so the answer follows the bridge's
             // current state.
             auto receiver = c.GetBridgeReceiver();
             if (!receiver)
               return WriteError(res, 404, "bridge receiving is not enabled on this node");
             receiver->Handle(req, res);
           },
           {deps.peer});
  api.POST("/raft/bridge/sync",
           [&c](http::Request& req, http::Response& res) {
             auto receiver = c.GetBridgeReceiver();
             if (!receiver) return WriteError(res, 404, "this node is not a hub");
             receiver->HandleSync(req, res);
           },
           {deps.peer});

  // Shared by the two handlers below, which keep it alive after this function returns.
  auto federation = std::make_shared<cluster::raft::FederationHandler>(
      &c.DB(), [&c](const Context& ctx) { return c.FederationStatus(ctx); });
  api.GET(
      "/federation/status",
      [federation](http::Request& req, http::Response& res) { federation->HandleStatus(req, res); },
      admin);
  api.GET(
      "/federation/mirror",
      [federation](http::Request& req, http::Response& res) { federation->HandleMirror(req, res); },
      admin);
  // Taken once here and copied into each handler, as deps is only borrowed for this call.
  const Controller::BridgeSettingsView file = BootBridgeSettings(deps);
  api.GET(
      "/raft/bridge",
      [&c, file](http::Request&, http::Response& res) {
        auto v = c.BridgeSettings(file);
        WriteJSON(res, 200,
                  {{"mode", v.mode},
                   {"shared_secret", MaskSecret(v.secret)},
                   {"remote_seeds", v.seeds},
                   {"advertise_url", v.advertise_url}});
      },
      admin);
  // Masked like the settings route above, despite its path.
  api.GET(
      "/raft/bridge/secret",
      [&c, file](http::Request&, http::Response& res) {
        WriteJSON(res, 200, {{"shared_secret", MaskSecret(c.BridgeSettings(file).secret)}});
      },
      admin);
  api.POST(
      "/raft/bridge",
      [&c, file, write_env = deps.write_env, tls = deps.server.tls](http::Request& req,
                                                                    http::Response& res) {
        SaveBridgeSettings(c, file, write_env, tls, req, res);
      },
      admin);
}

Controller::BridgeSettingsView BootBridgeSettings(const ClusterRouteDeps& deps) {
  const cluster::raft::RaftBridgeConfig& boot = deps.cluster.BootConfig().Bridge;
  return {.mode = boot.Mode,
          .secret = boot.SharedSecret,
          .seeds = boot.RemoteSeeds,
          .advertise_url = deps.cluster.BootConfig().AdvertiseURL};
}

Status SaveBridge(Controller& c, const RaftEnvWriter& write_env, const std::string& secret,
                  const std::vector<std::string>& seeds, const std::string& mode,
                  const std::string& advertise_url) {
  // Callers may pass any spelling; the running bridge and the file get the same one.
  const std::string normalized = cluster::bridge::NormalizeMode(mode);
  cluster::raft::RaftBridgeConfig cfg{
      .Enabled = true, .RemoteSeeds = seeds, .SharedSecret = secret, .Mode = normalized};
  // Applied before anything is written, so settings the controller refuses never reach the file.
  if (auto st = c.ConfigureBridge(cfg, advertise_url); !st) return st;
  // Without a writer the settings hold for the running process only, and that counts as success.
  if (!write_env) return Ok();
  std::map<std::string, std::string> lines = {
      {platform::envvars::kRaftBridgeEnabled, "true"},
      {platform::envvars::kRaftBridgeSharedSecret, secret},
      {platform::envvars::kRaftBridgeRemoteSeeds, strings::Join(seeds, ",")},
      {platform::envvars::kRaftBridgeMode, normalized}};
  // An empty URL is left out of the lines instead of being written as an empty value.
  if (!advertise_url.empty()) lines[platform::envvars::kRaftAdvertisePublicURL] = advertise_url;
  // The bridge already runs with the new settings here, so a failed write means they are in force
  // but not recorded.
  return write_env(lines);
}

Status ApplyBridgeUplink(Controller& c, const RaftEnvWriter& write_env, const std::string& secret,
                         const std::vector<std::string>& seeds) {
  // Having no uplink to take over is a normal outcome for a joining node, not an error.
  if (strings::Trim(secret).empty() || seeds.empty()) return Ok();
  // The seeds come from another node's answer: this node posts its signed batches there.
  for (const auto& s : seeds) {
    // One bad seed refuses the whole list before SaveBridge changes anything.
    if (!cluster::bridge::IsHTTPURL(s)) {
      return Failf("remote seed URLs must be http or https URLs: {}", s);
    }
  }
  // The empty advertise URL keeps that line out of what is written.
  return SaveBridge(c, write_env, secret, seeds, "push", "");
}

}  // namespace keldra::app::clusternode
