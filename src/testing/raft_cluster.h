#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace keldra::testing {

// A reply read over a plain loopback connection.
struct LoopbackReply {
  int status = 0;  // 0: no answer
  std::string body;
};

// One request on a fresh connection to 127.0.0.1:port, read to its end.
LoopbackReply LoopbackRequest(int port, const std::string& method, const std::string& path,
                              const std::string& body = "");

// N consensus node processes on free loopback ports, each with its own data directory and
// SQLite database. The first bootstraps the cluster and adds the others as they come up; all
// hold the same transport key, as the join reply would have handed it to them.
class RaftCluster {
 public:
  struct Member {
    std::string id;
    int raft_port = 0;
    int http_port = 0;
    std::string data_dir;
    std::string db_path;
    std::string db_dsn;  // set: the member's database is a PostgreSQL schema of its own
    std::unique_ptr<Process> process;
  };

  // `host` is what the nodes bind and dial for consensus: "127.0.0.1", "localhost", "[::1]".
  explicit RaftCluster(int n, std::string cluster_id = "test-cluster",
                       std::string host = "127.0.0.1");

  // Gives every member (and every one added later) a schema of its own on the PostgreSQL server
  // of the DSN instead of an SQLite file; the schemas are dropped with the cluster. False when
  // the server refused.
  bool UsePostgres(const std::string& dsn);
  // Members started from now on run with the cluster off: their writes go straight to their own
  // database, as a server's do without the consensus layer.
  void TurnRaftOff() { raft_off_ = true; }
  // Entries between snapshots of every member started from now on (0: the engine's default).
  void SetSnapshotThreshold(unsigned n) { snapshot_threshold_ = n; }
  // A member beyond those the cluster was formed with; started with Start, made a voter by
  // AddVoter. Returns its index.
  int AddMember();
  // Asks member `via` (the leader) to make member i a voter.
  LoopbackReply AddVoter(int via, int i) const;
  // A JSON POST to one of the member's test routes.
  LoopbackReply Post(int i, const std::string& path, const nlohmann::json& body) const;
  // Every row of one of the member's tables, read from its database file, in a stable order.
  std::vector<nlohmann::json> Rows(int i, const std::string& table) const;
  // The MAC address of the member's own machine (its host row 1).
  std::string SelfMAC(int i) const;
  ~RaftCluster();

  // Starts the member's process and waits until it serves HTTP; false when it did not.
  bool Start(int i);
  // Starts every member and waits until the cluster has formed: the leader lists every member
  // as a voter and every member follows it.
  bool StartAll();
  // Ends the process at once (SIGKILL), as a crash would.
  void Kill(int i);
  // Ends the process in order (SIGTERM).
  void Stop(int i);
  bool Running(int i) const;

  // The status of one member, or none when it does not answer.
  std::optional<nlohmann::json> Status(int i) const;
  // The index of the member that reports itself leader (among running ones), waiting up to the
  // timeout; -1 when none did.
  int WaitLeader(std::chrono::milliseconds timeout, int not_this = -1) const;
  // Writes a replicated setting through member i.
  LoopbackReply SetConfig(int i, const std::string& key, const std::string& value) const;
  // The member's own cluster_config rows, read from its database file.
  std::vector<std::pair<std::string, std::string>> ConfigRows(int i) const;
  // Waits until member i's database holds the key with the value.
  bool WaitConfig(int i, const std::string& key, const std::string& value,
                  std::chrono::milliseconds timeout) const;

  Member& At(int i) { return members_[i]; }
  int Size() const { return static_cast<int>(members_.size()); }
  std::string Logs(int i) const;
  std::string RaftAddress(int i) const;
  const std::string& TransportKey() const { return key_; }

 private:
  TempDir dir_;
  std::string cluster_id_;
  std::string host_;
  std::string key_;
  std::string secret_ = "test-forward-secret";
  unsigned snapshot_threshold_ = 0;
  bool raft_off_ = false;
  std::string pg_dsn_;
  bool GiveSchema(Member& m);
  std::string Schema(const Member& m) const;
  std::vector<Member> members_;
};

}  // namespace keldra::testing
