/*
 * Runs a cluster of raft node processes on loopback ports and lets a test start, stop, kill and
 * query them. Each member keeps its ports, directory and database across restarts, while its
 * process exists only between Start and Kill or Stop. Control goes over small HTTP requests to a
 * node's test endpoints; the row readers open a member's database directly instead. Waiting is
 * done by polling until a deadline. Start passes settings through the environment, so a change to
 * them reaches a node only at its next start.
 */
#include "testing/raft_cluster.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "lib/db/database.h"
#include "lib/db/table_copy.h"
#include "testing/ports.h"

namespace keldra::testing {

using namespace std::chrono_literals;

// Makes one request on a fresh connection. It asks the server to close afterwards, because the
// reply is read until the connection ends. A failed connect or an unreadable status line gives a
// default reply.
LoopbackReply LoopbackRequest(int port, const std::string& method, const std::string& path,
                              const std::string& body) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return {};
  std::string request = method + " " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                        "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  std::size_t sent = 0;
  // send may take only part of the request, so the rest is offered again. On an error the code
  // still goes on to read, as the server may already have answered.
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[8192];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  LoopbackReply reply;
  // "HTTP/1.1 " is 9 characters and the status 3 digits, so 12 is the shortest text that holds
  // both.
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || raw.size() < 12) return reply;
  reply.status = std::atoi(raw.substr(9, 3).c_str());
  if (auto end = raw.find("\r\n\r\n"); end != std::string::npos) reply.body = raw.substr(end + 4);
  return reply;
}

RaftCluster::RaftCluster(int n, std::string cluster_id, std::string host)
    : cluster_id_(std::move(cluster_id)), host_(std::move(host)) {
  // Any 32 bytes do; different per cluster, so that two clusters of one test never talk.
  for (int i = 0; i < 32; i++) key_.push_back(static_cast<char>(FreePort() + i));
  for (int i = 0; i < n; i++) AddMember();
}

// Only registers the member; Start launches it. Index 0 becomes node-1 with node-1/raft and
// node-1.db. Nodes already running do not learn of it from this call, since their peer list was
// fixed when they started.
int RaftCluster::AddMember() {
  int i = Size();
  {
    Member m;
    m.id = "node-" + std::to_string(i + 1);
    m.raft_port = FreePort();
    m.http_port = FreePort();
    m.data_dir = dir_.Join(m.id + "/raft");
    m.db_path = dir_.Join(m.id + ".db");
    // Set once UsePostgres was called, so members added later get a schema too.
    if (!pg_dsn_.empty()) GiveSchema(m);
    members_.push_back(std::move(m));
  }
  return i;
}

std::string RaftCluster::SelfMAC(int i) const {
  // Counts from 1 in hex: index 0 ends in 01 and index 9 in 0a.
  return fmt::format("02:00:00:00:00:{:02x}", i + 1);
}

LoopbackReply RaftCluster::Post(int i, const std::string& path, const nlohmann::json& body) const {
  return LoopbackRequest(members_[i].http_port, "POST", path, body.dump());
}

LoopbackReply RaftCluster::AddVoter(int via, int i) const {
  return Post(via, "/test/add-voter", {{"id", members_[i].id}, {"addr", RaftAddress(i)}});
}

// Returns an empty list when the database cannot be opened or the table's columns cannot be read,
// so empty alone does not prove that the table has no rows.
std::vector<nlohmann::json> RaftCluster::Rows(int i, const std::string& table) const {
  std::vector<nlohmann::json> rows;
  auto db = members_[i].db_dsn.empty() ? db::Database::OpenSQLite(members_[i].db_path)
                                       : db::Database::OpenPostgres(members_[i].db_dsn, {});
  if (!db) return rows;
  (void)(*db)->With([&](db::Session& s) -> keldra::Status {
    auto kinds = db::ColumnKinds(s, table);
    if (!kinds) return Fail(kinds.error());
    for (auto& row : db::ReadRows(s, table, *kinds)) rows.push_back(std::move(row));
    return Ok();
  });
  // Sorts by the serialised text, so the lists of two members compare equal whatever order their
  // databases returned.
  std::ranges::sort(rows, {}, [](const nlohmann::json& r) { return r.dump(); });
  return rows;
}

RaftCluster::~RaftCluster() {
  // The nodes go first, so none is still using a schema when it is dropped.
  for (int i = 0; i < Size(); i++) Kill(i);
  if (pg_dsn_.empty()) return;
  auto admin = db::Database::OpenPostgres(pg_dsn_, {});
  if (!admin) return;
  for (const auto& m : members_)
    (void)(*admin)->Exec("DROP SCHEMA IF EXISTS " + Schema(m) + " CASCADE");
}

// The process id keeps test runs that share a server apart, and the HTTP port tells members apart,
// as in raft_4242_39001. The destructor builds the name again to drop the schema, so it must not
// change during the member's life.
std::string RaftCluster::Schema(const Member& m) const {
  std::string name = "raft_" + std::to_string(::getpid()) + "_" + std::to_string(m.http_port);
  return name;
}

bool RaftCluster::GiveSchema(Member& m) {
  auto admin = db::Database::OpenPostgres(pg_dsn_, {});
  if (!admin || !(*admin)->Exec("CREATE SCHEMA " + Schema(m))) return false;
  // The search path makes unqualified table names resolve to this member's schema, so all members
  // can share one database. It is set only after the schema exists; an empty db_dsn makes Rows
  // read the SQLite file.
  m.db_dsn = pg_dsn_ + " options='-csearch_path=" + Schema(m) + "'";
  return true;
}

// Call it before Start: a running node keeps the database settings it was launched with.
bool RaftCluster::UsePostgres(const std::string& dsn) {
  pg_dsn_ = dsn;
  for (auto& m : members_) {
    if (!GiveSchema(m)) return false;
  }
  return true;
}

bool RaftCluster::Start(int i) {
  Member& m = members_[i];
  std::string peers;
  for (const auto& p : members_) {
    if (!peers.empty()) peers += ",";
    peers += p.id + "@" + host_ + ":" + std::to_string(p.raft_port) +
             "@http://127.0.0.1:" + std::to_string(p.http_port);
  }
  std::string hex;
  // The unsigned type matters: a byte of 0x80 or more would be negative as a signed char and would
  // not format as two plain hex digits.
  for (unsigned char ch : key_) hex += fmt::format("{:02x}", ch);
  ProcessOptions o;
  o.env = {{"KD_NODE_ID", m.id},
           {"KD_CLUSTER_ID", cluster_id_},
           {"KD_RAFT_BIND", RaftAddress(i)},
           {"KD_DATA_DIR", m.data_dir},
           {"KD_DB", m.db_path},
           {"KD_DB_DSN", m.db_dsn},
           {"KD_HTTP_PORT", std::to_string(m.http_port)},
           {"KD_BOOTSTRAP", i == 0 ? "true" : "false"},
           {"KD_PEERS", peers},
           {"KD_TRANSPORT_KEY", hex},
           {"KD_SECRET", secret_},
           {"KD_SEAL_KEY", secret_ + "-seal-" + m.id},
           {"KD_SELF_MAC", SelfMAC(i)},
           {"KD_SNAPSHOT_THRESHOLD", std::to_string(snapshot_threshold_)},
           {"KD_RAFT_OFF", raft_off_ ? "true" : "false"}};
  o.timeout = std::chrono::hours(1);
  m.process = std::make_unique<Process>(KELDRA_RAFT_NODE_PATH, o);
  // When the line does not appear in time, the process stays in m.process, so Logs can still show
  // what it wrote.
  return m.process->WaitForOutput("raftnode ready", 30s);
}

// Starts the members one after another, then waits until the cluster agrees: the leader lists as
// many peers as there are members, all of them voters, and every member names that leader. A
// single node claiming to lead is not enough, since the others may not have followed it yet.
bool RaftCluster::StartAll() {
  for (int i = 0; i < Size(); i++) {
    if (!Start(i)) return false;
  }
  // A starved machine (a small CI runner) can take several elections to settle.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  do {
    int leader = WaitLeader(1s);
    auto s = leader < 0 ? std::nullopt : Status(leader);
    bool formed = s.has_value() && (*s)["peers"].size() == members_.size();
    if (formed) {
      for (const auto& p : (*s)["peers"]) formed = formed && p.value("suffrage", "") == "voter";
    }
    // Stops at the first member that disagrees or does not answer; the next round looks for the
    // leader afresh.
    for (int i = 0; formed && i < Size(); i++) {
      auto m = Status(i);
      formed = m && m->value("leader_id", "") == members_[leader].id;
    }
    if (formed) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Ends the node without warning, as a crash would. Its files and ports stay, so Start can bring it
// back on the same data. Resetting the process also discards its collected output, so read Logs
// first.
void RaftCluster::Kill(int i) {
  Member& m = members_[i];
  if (!m.process) return;
  ::kill(m.process->Pid(), SIGKILL);
  m.process->Wait(10s);
  m.process.reset();
}

void RaftCluster::Stop(int i) {
  Member& m = members_[i];
  if (!m.process) return;
  // Sends SIGTERM so that the node can shut down in order; it is killed only if the default grace
  // period runs out.
  m.process->Stop();
  m.process.reset();
}

std::string RaftCluster::RaftAddress(int i) const {
  return host_ + ":" + std::to_string(members_[i].raft_port);
}

bool RaftCluster::Running(int i) const { return members_[i].process != nullptr; }

std::string RaftCluster::Logs(int i) const {
  return members_[i].process ? members_[i].process->ErrSoFar() : "";
}

std::optional<nlohmann::json> RaftCluster::Status(int i) const {
  if (!Running(i)) return std::nullopt;
  auto reply = LoopbackRequest(members_[i].http_port, "GET", "/test/status");
  if (reply.status != 200) return std::nullopt;
  // Parsing with exceptions off gives a discarded value for bad JSON, so a garbled answer is
  // treated like no answer and pollers try again.
  auto j = nlohmann::json::parse(reply.body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Looks at least once, even with a zero timeout, and returns the lowest index that reports itself
// leader, or -1. Passing the old leader as not_this waits for a different member to take over.
int RaftCluster::WaitLeader(std::chrono::milliseconds timeout, int not_this) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    for (int i = 0; i < Size(); i++) {
      if (i == not_this) continue;
      auto s = Status(i);
      if (s && s->value("state", "") == "Leader") return i;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

LoopbackReply RaftCluster::SetConfig(int i, const std::string& key,
                                     const std::string& value) const {
  return LoopbackRequest(members_[i].http_port, "POST", "/test/config",
                         nlohmann::json{{"key", key}, {"value", value}}.dump());
}

// Reads the table from the node's database file, so it shows what that member has stored rather
// than what it would answer over HTTP.
std::vector<std::pair<std::string, std::string>> RaftCluster::ConfigRows(int i) const {
  std::vector<std::pair<std::string, std::string>> rows;
  auto db = db::Database::OpenSQLite(members_[i].db_path);
  if (!db) return rows;
  (void)(*db)->With([&](db::Session& s) -> keldra::Status {
    soci::rowset<soci::row> rs = s.Sql().prepare
                                 << R"(SELECT "key", "value" FROM cluster_config ORDER BY "key")";
    for (const auto& r : rs) rows.emplace_back(r.get<std::string>(0), r.get<std::string>(1));
    return Ok();
  });
  return rows;
}

bool RaftCluster::WaitConfig(int i, const std::string& key, const std::string& value,
                             std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    // The database is opened again on every round. A failed open gives no rows and simply counts
    // as not there yet.
    for (const auto& [k, v] : ConfigRows(i)) {
      if (k == key && v == value) return true;
    }
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace keldra::testing
