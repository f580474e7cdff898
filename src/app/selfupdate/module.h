#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/log/logger.h"
#include "module/module.h"
#include "platform/setup/envfile.h"
#include "platform/setup/managed.h"
#include "platform/update/settings.h"

namespace keldra::platform::update {
class Service;
}  // namespace keldra::platform::update

// Self-update: the running release, what the release sources report, and the hourly check that
// installs a new release when automatic updates are on.
namespace keldra::app::selfupdate {

struct Deps {
  log::Logger logger;
  platform::update::Settings settings;
  // Where update requests go to the deployment controller and the update's own state is kept.
  std::string data_dir;
  // Where the container and orchestrator markers are looked for.
  std::string root = "/";
  // The database in force, handed to an update that restarts the stack.
  std::string db_type, db_dsn;
  std::string current_version;
  platform::setup::ManagedSettingsSource managed;
  // The one writer of the .env file: the switches the administrator changes persist there. It
  // outlives the module.
  platform::setup::ConfigWriter& env_writer;
};

class Module : public module::Module {
 public:
  explicit Module(const Deps& deps);
  ~Module() override;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Found by type by the version and settings routes.
  platform::update::Service& Service() { return *updates_; }
  // The periodic check, on a thread of the task's own.
  std::vector<module::Task> Tasks();

 private:
  void Stop();

  std::unique_ptr<platform::update::Service> updates_;
  Canceler stop_;
  std::jthread loop_;
};

std::unique_ptr<Module> Build(const Deps& deps);

// Its place in the module list: its rows, and the update service it provides.
module::Entry ModuleEntry();

}  // namespace keldra::app::selfupdate
