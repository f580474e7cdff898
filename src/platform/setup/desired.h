#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "platform/setup/envfile.h"

// The desired state: the JSON file through which the server asks the deployment controller of
// its stack for changes. Each request reads the whole record, changes its own members, raises
// the generation and writes the record back, so members that other writers own survive.
namespace keldra::platform::setup {

inline constexpr const char* kDesiredStateFile = "desired-state.json";

// Where the server runs, asked anew by the caller for every request.
struct Deployment {
  bool in_container = false;
  bool managed_externally = false;
  // Requests are filed only for a stack this server may change.
  bool ControllerApplies() const { return in_container && !managed_externally; }
};

// A database switch: completes a managed database's settings in `values`, names the mode and,
// when the controller applies it, records mode, connection text and managed credentials in the
// desired state. Returns the mode and whether the controller applies it.
struct DBSwitch {
  std::string mode;
  bool controller_applies = false;
};
Result<DBSwitch> PrepareDBSwitch(const std::string& data_dir, ConfigValues& values,
                                 const Deployment& deployment);

// Records the published HTTP and consensus ports (blank ones stay as they are). Returns whether
// a request was filed.
Result<bool> RequestPortChange(const std::string& data_dir, std::string_view db_type,
                               std::string_view db_dsn, std::string_view http_port,
                               std::string_view raft_port, const Deployment& deployment);

// Asks the controller to recreate the application. Returns whether a request was filed.
Result<bool> RequestRecreate(const std::string& data_dir, std::string_view db_type,
                             std::string_view db_dsn, const Deployment& deployment);

// Writes the database members of the desired state with the generation raised (used by the
// database switch and the setup completion).
Status WriteDesiredDatabase(const std::string& data_dir, const std::string& mode,
                            const std::string& dsn, const ConfigValues& values);

// The managed database's password of the desired state when it names "postgres-managed" with
// one; empty otherwise.
std::string ManagedPasswordOnRecord(const std::string& data_dir);

}  // namespace keldra::platform::setup
