#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "deploy/state/desired_state.h"
#include "lib/base/result.h"

// The server's requests to the deployment controller. Each is a read-modify-write of the
// desired state that changes one section and, when the controller has something to do, raises
// the generation. They never wait for the controller: a caller that needs the outcome watches
// its unit in the controller status (OutcomeOf).
//
// Every request of this process runs under one lock, so two tasks that file requests at once
// (the settings, the gateway engine, the mesh, the backups) never overwrite each other's change;
// and under a file lock beside the record, which the controller's own few changes take too.
// Values are checked before anything is read (kErrInvalidValue). A desired state that exists but
// cannot be read is left alone and reported, never replaced by a fresh record: that would drop
// the database settings it holds.
namespace keldra::deploy {

// Where the server runs, asked anew by the caller for every request.
struct Deployment {
  bool in_container = false;
  bool managed_externally = false;
  // Requests are filed only for a stack this server may change.
  bool ControllerApplies() const { return in_container && !managed_externally; }
};
// The process's answer to where it runs, asked on every use; empty where nothing can tell (then
// the server runs outside a container, run by nobody else).
using DeploymentSource = std::function<Deployment()>;

// Each request takes the data directory and, where it may create the record, the server's
// configured database type and DSN, from which a fresh record's database members follow
// ("postgres" in any case: postgres-external with that DSN; anything else: sqlite). Outside a
// container or under an outside orchestrator every request reports false and touches nothing.

// Records the published HTTP and consensus ports (blank ones stay as they are). Raises the
// generation on every call. Returns whether a request was filed.
Result<bool> RequestPortChange(const std::string& dir, std::string_view db_type,
                               std::string_view db_dsn, std::string_view http_port,
                               std::string_view raft_port, const Deployment& where);

// The controller's own change, after it took the stack back to the ports that ran: each desired
// port that still asks for the refused one is set to the one that ran, so that nothing asks for
// it again (the next port request starts from the ports that run). The generation stays: there
// is nothing left to apply. Returns whether the record changed; no record is no change.
Result<bool> WithdrawRefusedPorts(const std::string& dir, std::string_view refused_http,
                                  std::string_view refused_raft, std::string_view ran_http,
                                  std::string_view ran_raft);
// Asks for the application to be recreated: raises the generation on every call.
Result<bool> RequestRecreate(const std::string& dir, std::string_view db_type,
                             std::string_view db_dsn, const Deployment& where);

// Records the machine's IPv4 address; never creates the record. Returns whether it changed.
Result<bool> RequestIPv4Change(const std::string& dir, std::string_view ipv4,
                               const Deployment& where);
Result<bool> ReconcileIPv4DesiredState(const std::string& dir, std::string_view ipv4);

// Switches the stack's Traefik service on, reconfigures it, or switches it off (a disabled
// provision leaves an all-zero section behind). Returns whether it changed.
Result<bool> RequestGatewayState(const std::string& dir, std::string_view db_type,
                                 std::string_view db_dsn, const GatewayProvision& gateway,
                                 const Deployment& where);
Result<bool> ReconcileGatewayDesiredState(const std::string& dir, std::string_view db_type,
                                          std::string_view db_dsn, const GatewayProvision& gateway);

// Mounts a host directory at /app/backups (an empty path removes the mount).
Result<bool> RequestBackupMount(const std::string& dir, std::string_view db_type,
                                std::string_view db_dsn, std::string_view host_path,
                                const Deployment& where);

struct NetBirdRequest {
  bool changed = false;
  // The record's generation after the request (the current one when nothing changed); the
  // caller waits for the "netbird" unit to reach it.
  long long generation = 0;
};
Result<NetBirdRequest> RequestNetBirdState(const std::string& dir, std::string_view db_type,
                                           std::string_view db_dsn, const NetBirdProvision& netbird,
                                           const Deployment& where);
Result<NetBirdRequest> ReconcileNetBirdDesiredState(const std::string& dir,
                                                    std::string_view db_type,
                                                    std::string_view db_dsn,
                                                    const NetBirdProvision& netbird);

// The self-update: names the image the stack is to run and has the controller pull it before it
// recreates the stack. Raises the generation on every call. Returns whether a request was filed.
Result<bool> RequestImageUpdate(const std::string& dir, std::string_view db_type,
                                std::string_view db_dsn, std::string_view image,
                                const Deployment& where);

// The database switch and the setup wizard: replaces only the database members and raises the
// generation (the caller has decided that the controller applies it).
Status WriteDesiredDatabase(const std::string& dir, const std::string& mode, const std::string& dsn,
                            const DBProvision& db);

// The managed database's password on record when the desired state names "postgres-managed"
// with one; empty otherwise.
std::string ManagedPasswordOnRecord(const std::string& dir);

}  // namespace keldra::deploy
