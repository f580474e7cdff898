#include "app/setup/handler.h"

#include <nlohmann/json.hpp>

#include "api/httputil/respond.h"
#include "app/config/names.h"
#include "deploy/state/validate.h"
#include "lib/base/strings.h"
#include "lib/http/binding.h"
#include "lib/httpclient/httpclient.h"
#include "lib/record/lenient.h"
#include "platform/setup/pgtest.h"

namespace keldra::app::setup {

namespace {

using Json = nlohmann::ordered_json;

std::string Lower(std::string_view s) { return strings::ToLower(strings::Trim(s)); }

void Answer(http::Response& resp, Json data) {
  api::httputil::WriteJSON(resp, 200, {{"data", std::move(data)}});
}

// The wizard shows the cause of a refusal, so `detail` is sent whatever the debug setting.
void Refuse(http::Response& resp, int status, std::string_view code, std::string_view error,
            std::string_view detail = {}) {
  if (detail.empty()) return api::httputil::WriteError(resp, status, code, error);
  api::httputil::WriteErrorWith(resp, status, code, error, {{"detail", detail}});
}

// The body's `config` member as a record; false (with the refusal written) when it is missing,
// malformed, lacks a token secret or holds a value the file cannot carry.
std::optional<ps::ConfigValues> ConfigOf(const nlohmann::json& body, http::Response& resp) {
  auto it = body.find("config");
  if (it == body.end() || it->is_null()) {
    Refuse(resp, 400, "validation_error", "Config is required");
    return std::nullopt;
  }
  auto values = ps::ConfigValuesFromJson(*it);
  if (!values) {
    Refuse(resp, 400, "validation_error", "Invalid request data", values.error().Message());
    return std::nullopt;
  }
  if (values->JWTSecret.empty()) {
    Refuse(resp, 400, "validation_error", std::string(config::var::kJWTSecret) + " is required");
    return std::nullopt;
  }
  if (values->RefreshSecret.empty()) {
    Refuse(resp, 400, "validation_error",
           std::string(config::var::kRefreshSecret) + " is required");
    return std::nullopt;
  }
  return std::move(*values);
}

const Sentinel kErrConfigWrite{"cannot write the configuration file"};

// "push" with hub seeds, "receive" without, when the bridge is on and no mode is given.
std::string inferBridgeMode(const ps::ConfigValues& v) {
  if (std::string mode(strings::Trim(v.RaftBridgeMode)); !mode.empty()) return mode;
  if (Lower(v.RaftBridgeEnabled) != "true") return "";
  return ps::splitCSV(v.RaftBridgeRemoteSeeds).empty() ? "receive" : "push";
}

// The managed database's credentials as the desired state carries them.
deploy::DBProvision ManagedDB(const ps::ConfigValues& v) {
  return {.name = v.DBName, .user = v.DBUser, .password = v.DBPassword};
}

// The driver's own words tell a closed port from a filtered one, from a web server, from a
// PostgreSQL that turned the login down, and quote what the other side sent: before set-up anyone
// may ask, so the answer only says whether a database refused the login or none was reached.
std::string CoarseDBError(const Error& err) {
  // Refused before anything was dialled: the reason names only what the user typed.
  if (err.Is(httpclient::kErrAddressRefused)) return err.Message();
  const std::string text = strings::ToLower(err.Message());
  for (std::string_view login : {"authentication failed", "password", "does not exist",
                                 "pg_hba.conf", "permission denied", "too many connections"}) {
    if (strings::Contains(text, login)) {
      return "the database server turned the login down: check the user, password and database "
             "name";
    }
  }
  for (std::string_view malformed :
       {"invalid connection option", "missing \"=\"", "unterminated quoted string",
        "invalid sslmode", "invalid port", "invalid integer value"}) {
    if (strings::Contains(text, malformed)) return "the connection settings are not valid";
  }
  return "could not reach a PostgreSQL server at that address and port";
}

}  // namespace

Handler::Handler(std::shared_ptr<ps::ConfigWriter> writer, auth::users::UserService& users,
                 HandlerOptions options)
    : writer_(std::move(writer)), users_(users), opts_(std::move(options)) {}

bool Handler::Guard(http::Response& resp) {
  auto count = users_.Count(Context::Background());
  if (!count) {
    Refuse(resp, 500, "internal_error", "Failed to check setup status");
    return false;
  }
  if (*count > 0) {
    Refuse(resp, 403, "setup_already_completed", "Setup has already been completed");
    return false;
  }
  return true;
}

void Handler::Status(http::Request& /*req*/, http::Response& resp) {
  auto count = users_.Count(Context::Background());
  if (!count) return Refuse(resp, 500, "internal_error", "Failed to check setup status");
  ps::MachineHints hints;
  if (*count == 0) hints = ps::DetectMachineHints(Context::Background(), opts_.hints);
  const deploy::Deployment where = opts_.deployment ? opts_.deployment() : deploy::Deployment{};
  Answer(resp, {{"setup_needed", *count == 0},
                {"running_in_docker", where.in_container},
                {"managed_externally", where.managed_externally},
                {"machine_hints", ps::ToJson(hints)}});
}

void Handler::GetConfig(http::Request& /*req*/, http::Response& resp) {
  if (!Guard(resp)) return;
  auto values = writer_->ReadCurrentConfig();
  if (!values) {
    opts_.logger.Error("setup: cannot read the configuration", {{"error", values.error()}});
    return Refuse(resp, 500, "internal_error", "Failed to read configuration");
  }
  // Secrets never leave the server: the wizard asks for them again or makes new ones.
  for (std::string* secret :
       {&values->JWTSecret, &values->RefreshSecret, &values->PrometheusToken,
        &values->RaftBridgeSharedSecret, &values->DBPassword, &values->DeployWebhookURL}) {
    secret->clear();
  }
  if (Lower(values->DBType) == "postgres") values->DBDSN.clear();
  Answer(resp, {{"config", ps::ToJson(*values)}});
}

void Handler::PreviewEnv(http::Request& req, http::Response& resp) {
  if (!Guard(resp)) return;
  auto body = http::BindJSON(req, http::Rules());
  if (!body)
    return Refuse(resp, 400, "validation_error", "Invalid request data", body.error().message);
  auto values = ConfigOf(*body, resp);
  if (!values) return;
  auto text = ps::FormatEnvFile(writer_->Layout(), *values);
  if (!text) return Refuse(resp, 400, "validation_error", text.error().Message());
  Answer(resp, {{"content", *text}});
}

std::pair<std::string, bool> Handler::dbSwitchNeeded(const ps::ConfigValues& values) const {
  std::string mode = ps::DatabaseMode(values);
  const std::string wanted = Lower(values.DBType) == "postgres" ? "postgres" : "sqlite";
  std::string in_force = Lower(opts_.db_type_in_force);
  if (in_force.empty()) in_force = "sqlite";
  const deploy::Deployment where = opts_.deployment ? opts_.deployment() : deploy::Deployment{};
  return {std::move(mode), where.ControllerApplies() && wanted != in_force};
}

void Handler::CompleteSetup(http::Request& req, http::Response& resp) {
  if (!Guard(resp)) return;
  auto body = http::BindJSON(req, http::Rules()
                                      .Required("admin_email")
                                      .Email("admin_email")
                                      .Required("admin_password")
                                      .MinLength("admin_password", 8));
  if (!body)
    return Refuse(resp, 400, "validation_error", "Invalid request data", body.error().message);
  const auto email = body->value("admin_email", std::string());
  const auto password = body->value("admin_password", std::string());
  // Everything the caller sent is checked before anything is written: a refused completion
  // leaves no file behind and no secret in force.
  if (auto st = auth::users::CheckNewPassword(password); !st) {
    return Refuse(resp, 400, "validation_error", st.error().Message());
  }
  auto values = ConfigOf(*body, resp);
  if (!values) return;
  if (opts_.check_secrets) {
    if (auto st = opts_.check_secrets(values->JWTSecret, values->RefreshSecret); !st) {
      return Refuse(resp, 400, "validation_error", st.error().Message());
    }
  }
  // A value the file cannot carry is the caller's mistake; refuse it before anything is written.
  if (auto text = ps::FormatEnvFile(writer_->Layout(), *values);
      !text && text.error().Is(ps::kErrInvalidValue)) {
    return Refuse(resp, 400, "validation_error", text.error().Message());
  }

  if (auto st = FillDefaults(*values); !st) {
    return Refuse(resp, 500, "internal_error", "Failed to prepare managed database configuration",
                  st.error().Message());
  }
  // What the controller's stack file would carry is checked before the .env file changes.
  if (auto [mode, needed] = dbSwitchNeeded(*values); needed) {
    if (auto st = deploy::ValidateDatabase(mode, ps::AssembleDSN(*values), ManagedDB(*values));
        !st) {
      return Refuse(resp, 400, "validation_error", st.error().Message());
    }
  }

  if (auto [mode, needed] = dbSwitchNeeded(*values); needed) {
    if (auto st = WriteConfig(*values); !st) return RefuseConfigWrite(resp, st.error());
    if (auto st = deploy::WriteDesiredDatabase(opts_.data_dir, mode, ps::AssembleDSN(*values),
                                               ManagedDB(*values));
        !st) {
      if (st.error().Is(deploy::kErrInvalidValue)) {
        return Refuse(resp, 400, "validation_error", st.error().Message());
      }
      return Refuse(resp, 500, "deploy_state_error",
                    "Failed to record the deployment state for the controller",
                    st.error().Message());
    }
    // The controller restarts the server on the new database, where the wizard completes again.
    return Answer(
        resp, {{"message", "Provisioning the database and restarting — this can take a moment."},
               {"restart_pending", true},
               {"db_mode", mode}});
  }

  // The file is written inside the first account's transaction: of concurrent completions only
  // the one that makes the account writes it, and a file that cannot be written undoes the
  // account.
  auto user = users_.RegisterFirst(Context::Background(), email, password,
                                   [&]() -> keldra::Status { return WriteConfig(*values); });
  if (!user) return RefuseFirstAccount(resp, user.error());
  if (opts_.tokens) opts_.tokens->SetSecrets(values->JWTSecret, values->RefreshSecret);
  if (opts_.on_secrets) opts_.on_secrets(values->JWTSecret, values->RefreshSecret);
  opts_.logger.Info("Setup completed", {{"email", email}});
  if (opts_.on_setup_complete) opts_.on_setup_complete();
  Answer(resp, {{"message",
                 "Setup completed. Tokens are signed with the new secrets immediately; no restart "
                 "is required for login."},
                {"restart_pending", false}});
}

keldra::Status Handler::FillDefaults(ps::ConfigValues& values) const {
  ps::ApplySetupDefaults(writer_->Layout(), values);
  if (Lower(values.RaftEnabled) == "true") {
    if (opts_.raft_defaults) ps::ApplyRaftDefaults(values, opts_.raft_defaults());
    if (strings::Trim(values.RaftAdvertisePublicURL).empty()) {
      std::string url =
          ps::deriveJoinerHTTPURL(strings::Trim(values.RaftAdvertiseAddr), opts_.addr);
      if (!url.empty()) values.RaftAdvertisePublicURL = std::move(url);
    }
  }
  if (Lower(values.DBType) == "postgres" && values.DBManaged &&
      strings::Trim(values.DBPassword).empty()) {
    // A managed database that already runs keeps its password.
    values.DBPassword = deploy::ManagedPasswordOnRecord(opts_.data_dir);
  }
  if (auto st = ps::finalizeManagedPostgres(values); !st) return st;
  values.RaftBridgeMode = inferBridgeMode(values);
  return Ok();
}

void Handler::RefuseFirstAccount(http::Response& resp, const Error& err) {
  if (err.Is(kErrConfigWrite)) return RefuseConfigWrite(resp, err);
  if (err.Is(auth::users::kErrRegistrationDisabled)) {
    return Refuse(resp, 403, "setup_already_completed", "Setup has already been completed");
  }
  if (err.Is(auth::users::kErrEmailAlreadyExists)) {
    return Refuse(resp, 409, "email_already_exists", "User with this email already exists");
  }
  if (const Sentinel* refusal = auth::users::PasswordRefusal(err)) {
    return Refuse(resp, 400, "validation_error", refusal->Message());
  }
  opts_.logger.Error("setup: cannot create the first account", {{"error", err}});
  return Refuse(resp, 500, "internal_error", "Failed to create admin user");
}

keldra::Status Handler::WriteConfig(const ps::ConfigValues& values) {
  if (auto st = writer_->WriteConfigFile(values); !st) {
    return Fail(WrapAs(kErrConfigWrite, st.error().Message(), st.error()));
  }
  return Ok();
}

void Handler::RefuseConfigWrite(http::Response& resp, const Error& err) {
  opts_.logger.Error("setup: cannot write the configuration file", {{"error", err}});
  Refuse(resp, 500, "config_write_error", "Failed to write configuration file", err.Message());
}

void Handler::TestDB(http::Request& req, http::Response& resp) {
  if (!Guard(resp)) return;
  auto body = http::BindJSON(req, http::Rules());
  if (!body)
    return Refuse(resp, 400, "validation_error", "Invalid request data", body.error().message);
  for (const char* key :
       {"db_dsn", "db_host", "db_port", "db_name", "db_user", "db_password", "db_sslmode"}) {
    if (auto it = body->find(key); it != body->end() && !it->is_null() && !it->is_string()) {
      return Refuse(resp, 400, "validation_error", "Invalid request data",
                    std::string(key) + " must be a string");
    }
  }
  auto text = [&](const char* key) { return record::LenientMember<std::string>(*body, key); };
  std::string dsn(strings::Trim(text("db_dsn")));
  if (dsn.empty()) {
    dsn = ps::AssembleDSN({.DBType = "postgres",
                           .DBHost = text("db_host"),
                           .DBPort = text("db_port"),
                           .DBName = text("db_name"),
                           .DBUser = text("db_user"),
                           .DBPassword = text("db_password"),
                           .DBSSLMode = text("db_sslmode")});
  }
  if (strings::Trim(dsn).empty()) {
    return Refuse(resp, 400, "validation_error", "a host or full DSN is required");
  }
  if (auto st = ps::TestPostgresDSN(Context::Background(), dsn); !st) {
    return Answer(resp, {{"ok", false}, {"error", CoarseDBError(st.error())}});
  }
  Answer(resp, {{"ok", true}});
}

}  // namespace keldra::app::setup
