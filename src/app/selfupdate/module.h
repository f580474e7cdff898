#pragma once

#include <memory>
#include <string>
#include <vector>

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
  // The database in force, handed to an update that restarts the stack.
  std::string db_type, db_dsn;
  std::string current_version;
  platform::setup::ManagedSettingsSource managed;
  // The one writer of the .env file: the switches the administrator changes persist there.
  std::shared_ptr<platform::setup::ConfigWriter> env_writer;
};

class Module {
 public:
  explicit Module(const Deps& deps);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Shared with the version and settings routes, which keep it while they are mounted.
  const std::shared_ptr<platform::update::Service>& Service() const { return updates_; }
  // The periodic check.
  std::vector<module::Task> Tasks();

 private:
  std::shared_ptr<platform::update::Service> updates_;
};

std::unique_ptr<Module> Build(const Deps& deps);

}  // namespace keldra::app::selfupdate
