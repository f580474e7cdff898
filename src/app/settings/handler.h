#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "deploy/state/requests.h"
#include "lib/base/result.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"
#include "platform/setup/envfile.h"
#include "platform/update/service.h"

// The administrator's settings endpoints under /api/v1/settings: each change goes into the .env
// file (or, in a controller-run stack, into the desired state) and takes effect at the restart
// they report.
namespace keldra::app::settings {

namespace ps = platform::setup;

// Sets a written key in the process environment.
using SetEnvFn = std::function<void(std::string_view key, std::string_view value)>;

// The update service's persistence hooks: each writes its one key to the file and then to the
// process environment.
// Where a value a settings change wrote becomes the one this process reads from then on; the
// composition root provides it to the subsystems that persist their own switches.
struct RunningValues {
  SetEnvFn set;
};

// Ends the server for its service manager to start it again (after an orderly shut-down, with
// the exit status the package's unit restarts on); absent in tests.
struct ServiceRestart {
  std::function<void()> request;
};

platform::update::PersistFn AutoUpdateHook(ps::ConfigWriter& writer, SetEnvFn set_env);
platform::update::PersistTextFn WebhookHook(ps::ConfigWriter& writer, SetEnvFn set_env);
platform::update::PersistTextFn ChannelHook(ps::ConfigWriter& writer, SetEnvFn set_env);

struct HandlerOptions {
  log::Logger logger = log::Logger();
  // The data directory of the desired state (KELDRA_DATA_DIR, else /app/data).
  std::string data_dir = "/app/data";
  // The database this process runs on, as loaded at start.
  std::string db_type = "sqlite";
  std::string db_dsn;
  // Where the server runs, asked anew for every request.
  std::function<deploy::Deployment()> deployment;
  // Writes the accounts and the cluster configuration of the live database to the dump file
  // that the next start imports.
  std::function<Status(const std::string& path)> export_dump;
  std::string dump_path;
  // Sets a written key in the process environment, so that code reading the environment while
  // this process runs sees the new value.
  SetEnvFn set_env;
  // Tests a PostgreSQL connection (open and ping within 5 s).
  std::function<Status(std::string_view dsn)> test_postgres;
  // In a compose stack, the machine's ports the stack publishes the HTTP and the consensus port
  // on (KELDRA_PORT, KELDRA_RAFT_PORT of this process): what the Ports form shows and keeps.
  std::string published_port;
  std::string published_raft_port;
  // The TCP ports this machine listens on (the host's, seen from inside a container); a port
  // change onto one of them is refused. Absent or failing: nothing is refused on that ground.
  std::function<Result<std::set<int>>()> listening_ports;
};

class Handler {
 public:
  Handler(std::shared_ptr<ps::ConfigWriter> writer, platform::update::Service& updates,
          HandlerOptions options);

  void GetConfig(http::Request& req, http::Response& resp);
  void UpdateServer(http::Request& req, http::Response& resp);
  void UpdatePorts(http::Request& req, http::Response& resp);
  void UpdatePrometheus(http::Request& req, http::Response& resp);
  void Redeploy(http::Request& req, http::Response& resp);
  void TestDB(http::Request& req, http::Response& resp);
  void SwitchDB(http::Request& req, http::Response& resp);
  // The stack's state as the deployment controller reports it: per unit its phase and message,
  // and whether a request still waits for the controller.
  void GetDeployment(http::Request& req, http::Response& resp);
  void SetAutoUpdate(http::Request& req, http::Response& resp);
  void UpdateNow(http::Request& req, http::Response& resp);
  void GetDeployWebhook(http::Request& req, http::Response& resp);
  void SetDeployWebhook(http::Request& req, http::Response& resp);
  void SetReleaseChannel(http::Request& req, http::Response& resp);

 private:
  std::string applyMode() const;
  // The HTTP and consensus ports this server is reached on now: in a stack, the machine's
  // ports it publishes; elsewhere those of the listen addresses in `v`. Empty where none is set.
  std::pair<std::string, std::string> currentPorts(const ps::ConfigValues& v) const;
  // Why a port change cannot be made: both ports the same, or a new port the machine already
  // listens on. Empty when it can.
  std::string portConflict(const std::pair<std::string, std::string>& now,
                           const std::string& http_port, const std::string& raft_port) const;
  nlohmann::ordered_json requestRestart() const;
  deploy::Deployment Where() const;
  // A database switch: completes a managed database's settings in `values` and, when the
  // controller applies it, records the database in the desired state.
  struct DBSwitch {
    std::string mode;
    bool controller_applies = false;
  };
  Result<DBSwitch> PrepareDBSwitch(ps::ConfigValues& values) const;
  // Read, change and write under the writer's lock, then put the written keys into the process
  // environment.
  Result<ps::ConfigValues> Change(const std::function<Status(ps::ConfigValues&)>& change);

  std::shared_ptr<ps::ConfigWriter> writer_;
  platform::update::Service& updates_;
  HandlerOptions opts_;
};

// "1" to "65535" after trimming.
bool validPort(std::string_view port);

}  // namespace keldra::app::settings
