#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "appbackup/records.h"
#include "lib/base/result.h"

// Which host directories backups may touch. A job's helper runs as root beside the Docker
// socket with every directory it names mounted read-write, so a directory that the server, a
// snapshot's manifest or a repository setting names is checked here first.
namespace keldra::appbackup {

// True when p is root or lies below it (lexically, both clean and absolute).
bool Under(std::string_view p, std::string_view root);

// The system's own directories (and the Docker socket's, the package database, the logs): never
// mounted into a helper, neither they, nor what lies inside them, nor a directory that holds one
// of them.
bool IsSystemPath(std::string_view clean);

// Why a job's helper may not mount the host directory `clean` (absolute and clean), whatever
// the job's kind; empty when it may. The helper runs as root beside the Docker socket with it
// mounted read-write, so not a system path, not a home directory itself (its user's .ssh and
// shell start-up files lie in it), and nothing in a hidden directory (".ssh", ".docker").
std::string MountRefusal(std::string_view clean);

// A host directory that may hold data of an application or a repository: absolute, without
// "..", no system path, and, after following the symbolic links of the part that exists, still
// none. `seen_from` is prefixed when looking at the file system (where the host's root is
// mounted for a server in a container; empty on the host). The refusal names the path.
Status CheckHostDir(std::string_view p, const std::string& seen_from = "");

// Where a restore onto this node may write, from what a snapshot's manifest names: the
// application's own project directory (a host directory as CheckHostDir says, with no hidden
// directory on its way), its compose files inside it, and every data location that is no volume
// inside it too (volumes are made anew under Docker's own root). Anyone who can write into the
// shared repository can make a manifest, so anything else is refused, naming the path.
Status CheckRestoreTarget(const std::string& project_dir,
                          const std::vector<std::string>& compose_files,
                          const std::vector<BackupPath>& paths, const std::string& seen_from = "");

// Every reason a restore of an application that does not run on this node may not write where
// what it was handed names (a snapshot's manifest on the server, the job file in the controller,
// which anyone who reached the server side can write): the target as CheckRestoreTarget says, a
// project directory that exists already, a data location that may not be emptied or already
// holds data, a compose file not named absolutely. Empty when the restore may go ahead.
std::vector<std::string> RestoreDestinationProblems(const std::string& project_dir,
                                                    const std::vector<std::string>& compose_files,
                                                    const std::vector<BackupPath>& paths,
                                                    const std::string& seen_from = "");

}  // namespace keldra::appbackup
