#pragma once

#include <optional>
#include <string>
#include <string_view>

// Where the consensus layer keeps its files, relative to the server's data directory. Each
// function is handed that directory as configured (KELDRA_DATA_DIR as set, empty when it is not):
// the configuration reads it, the consensus layer only places its files by it.
namespace keldra::cluster::raft {

// "raft" under `data_dir` when that is set (trimmed, non-empty); otherwise /app/data/raft when
// `root` holds the container marker (.dockerenv); else ./data/raft.
std::string DefaultRaftDataDir(std::string_view data_dir, const std::string& root = "/");

// What RAFT_DATA_DIR is written as for the consensus directory `dir`: nothing when it is the
// default under `data_dir`, so that the settings file keeps following the data directory when
// that moves (to the service, say); `dir` itself otherwise.
std::string RaftDataDirSetting(const std::string& dir, std::string_view data_dir);

// A path stored while the data directory stood elsewhere (a copy of it moved to the service)
// still names the old place. When its last part is a directory of `data_dir`, that directory is
// the one meant; otherwise (or when it is the same place) nothing.
std::optional<std::string> IntoDataDir(const std::string& path, const std::string& data_dir);

// A path that pointed into another data directory and is taken from this one instead.
struct Relocated {
  std::string Variable;
  std::string Stored;
  std::string Used;
};

// Where the consensus layer keeps its files as the server starts: `stored` (RAFT_DATA_DIR as
// read) when set, else DefaultRaftDataDir; a stored directory of another data directory is taken
// from this one, and `moved` says so (the start-up logs it).
struct RaftDataDirChoice {
  std::string dir;
  std::optional<Relocated> moved;
};
RaftDataDirChoice ChooseRaftDataDir(const std::string& stored, std::string_view data_dir,
                                    const std::string& root = "/");

}  // namespace keldra::cluster::raft
