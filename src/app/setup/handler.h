#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/users/service.h"
#include "auth/users/token_service.h"
#include "lib/base/result.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"
#include "deploy/state/requests.h"
#include "platform/setup/envfile.h"
#include "platform/setup/hints.h"

// The first-run wizard's endpoints under /api/v1/setup: open until the first account exists,
// then closed for good (but the status).
namespace keldra::app::setup {

namespace ps = platform::setup;

struct HandlerOptions {
  log::Logger logger = log::Logger();
  // Run as a task once the first account exists; empty when the server started with accounts.
  std::function<void()> on_setup_complete;
  // The token service whose signing secrets a completion puts into force; may be null.
  auth::users::TokenService* tokens = nullptr;
  // Told the new token secrets too: what sealed settings (Google clients, node keys, the
  // cluster's token secrets) are sealed and signed under from then on, without a restart.
  std::function<void(const std::string& jwt, const std::string& refresh)> on_secrets;
  // Where the server runs, asked anew for every request.
  std::function<deploy::Deployment()> deployment;
  // The data directory holding the desired state (KELDRA_DATA_DIR, else /app/data).
  std::string data_dir = "/app/data";
  // The database type the server runs on: "sqlite" or "postgres".
  std::string db_type_in_force = "sqlite";
  // The address whose port others reach this server at: the listen address (ADDR), or in a
  // stack the port the machine publishes.
  std::string addr = ":8080";
  ps::HintSources hints;
  // The cluster identity defaults of a completion that switches the cluster layer on.
  std::function<ps::RaftDefaults()> raft_defaults;
  // The same check the start-up applies to token secrets, so that a completion never writes a
  // file the next start refuses.
  std::function<Status(std::string_view jwt, std::string_view refresh)> check_secrets;
};

class Handler {
 public:
  Handler(std::shared_ptr<ps::ConfigWriter> writer, auth::users::UserService& users,
          HandlerOptions options);

  void Status(http::Request& req, http::Response& resp);
  void GetConfig(http::Request& req, http::Response& resp);
  void PreviewEnv(http::Request& req, http::Response& resp);
  void CompleteSetup(http::Request& req, http::Response& resp);
  void TestDB(http::Request& req, http::Response& resp);

 private:
  // False (with the refusal written) unless the installation still has no account.
  bool Guard(http::Response& resp);
  // Writes the configuration file; a failure carries kErrConfigWrite.
  // The settings a completion fills in beyond what the caller sent: the layout's and the
  // cluster's defaults, the managed database's password and the bridge mode.
  keldra::Status FillDefaults(ps::ConfigValues& values) const;
  // Answers a first account that could not be made, by why.
  void RefuseFirstAccount(http::Response& resp, const Error& err);
  keldra::Status WriteConfig(const ps::ConfigValues& values);
  void RefuseConfigWrite(http::Response& resp, const Error& err);
  // The database mode of the record and whether the controller must switch to it.
  std::pair<std::string, bool> dbSwitchNeeded(const ps::ConfigValues& values) const;

  std::shared_ptr<ps::ConfigWriter> writer_;
  auth::users::UserService& users_;
  HandlerOptions opts_;
};

}  // namespace keldra::app::setup
