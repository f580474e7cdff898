#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"
#include "lib/record/field.h"

// This node's membership of the NetBird mesh as one record: the current or last join or leave,
// every NetBird object the node created and has not deleted yet, and the object whose create is in
// flight. The record is the only memory that survives a restart, so it is written before every
// create and after every step.
namespace keldra::netbird::mesh {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kOpJoin = "join";
inline constexpr std::string_view kOpLeave = "leave";

inline constexpr std::string_view kStepSetupKey = "setup_key";
inline constexpr std::string_view kStepAgent = "agent";
inline constexpr std::string_view kStepPeer = "peer";
inline constexpr std::string_view kStepRouter = "router";
inline constexpr std::string_view kStepDone = "done";
inline constexpr std::string_view kStepFailed = "failed";

inline constexpr std::string_view kRoleClient = "client";
inline constexpr std::string_view kRoleRouter = "router";
inline constexpr std::string_view kRoleExit = "exit";

inline constexpr std::string_view kKindGroup = "group";
inline constexpr std::string_view kKindSetupKey = "setup_key";
inline constexpr std::string_view kKindPeer = "peer";
inline constexpr std::string_view kKindNetwork = "network";
inline constexpr std::string_view kKindResource = "resource";
inline constexpr std::string_view kKindRouter = "router";

inline constexpr std::string_view kUpdateRunning = "running";
inline constexpr std::string_view kUpdateDone = "done";
inline constexpr std::string_view kUpdateFailed = "failed";

inline constexpr std::string_view kResourcesMessage =
    "resources must be a list of resource ids or \"this-lan\"";

// What a router serves: this node's LAN, or resources that already exist in the network. Its
// JSON is one value: the string "this-lan" or a list of ids.
struct ResourcesSpec {
  bool ThisLAN = false;
  std::vector<std::string> IDs;
};

struct ResourcesCodec {
  static bool Empty(const ResourcesSpec& r) { return !r.ThisLAN && r.IDs.empty(); }
  static nlohmann::ordered_json Json(const ResourcesSpec& r);
  static void Append(std::string& out, const ResourcesSpec& r);
  // Anything but "this-lan", "" or a list of strings throws std::invalid_argument.
  static void Get(const nlohmann::json& j, ResourcesSpec& out, std::string_view key);
  static void Get(const nlohmann::ordered_json& j, ResourcesSpec& out, std::string_view key);
  static void Missing(ResourcesSpec& out, std::string_view) { out = {}; }
};

struct JoinRequest {
  std::string Role;
  std::string NetworkID;
  ResourcesSpec Resources;
  // Absent and empty differ: an absent list repeats whatever groups a joined node has.
  std::optional<std::vector<std::string>> Groups;
  std::string PeerName;
};
constexpr auto Fields(record::Of<JoinRequest>) {
  using R = JoinRequest;
  return std::tuple{record::F("role", &R::Role),
                    record::F("network_id", &R::NetworkID, record::kOmitEmpty),
                    record::F<ResourcesCodec>("resources", &R::Resources),
                    record::F("groups", &R::Groups, record::kOmitEmpty),
                    record::F("peer_name", &R::PeerName, record::kOmitEmpty)};
}

// A NetBird object this node created or adopted; in `pending` (no id) the one being created.
struct Created {
  std::string Kind, ID, Name, Network, Attempt;
};
constexpr auto Fields(record::Of<Created>) {
  using C = Created;
  return std::tuple{record::F("kind", &C::Kind), record::F("id", &C::ID),
                    record::F("name", &C::Name),
                    record::F("network", &C::Network, record::kOmitEmpty),
                    record::F("attempt", &C::Attempt, record::kOmitEmpty)};
}

struct AgentUpdate {
  std::string Version, From, Step, Error;
  TimePoint StartedAt{};
  std::optional<TimePoint> FinishedAt;
};
constexpr auto Fields(record::Of<AgentUpdate>) {
  using U = AgentUpdate;
  return std::tuple{record::F("version", &U::Version),
                    record::F("from", &U::From),
                    record::F("step", &U::Step),
                    record::F("error", &U::Error),
                    record::F("started_at", &U::StartedAt),
                    record::F("finished_at", &U::FinishedAt)};
}

struct JoinState {
  std::string ID, Op, Step, Error;
  std::vector<Created> CreatedObjects;
  std::string FailedStep, Role;
  JoinRequest Request;
  std::string PeerName, PeerID, GroupID;
  bool RoleChange = false;
  std::optional<JoinRequest> PrevRequest;
  std::string Attempt;
  std::optional<Created> Pending;
  std::vector<std::string> KnownPeers;
  bool KnownTaken = false;
  bool Agent = false;
  bool DropIdentity = false;
  std::string AgentVersion, ManagementURL;
  std::optional<AgentUpdate> Update;
  TimePoint StartedAt{}, UpdatedAt{};

  // What leaves the engine: a copy without the peers the join saw before its agent started.
  JoinState Public() const;
  bool Running() const;
  // This node runs an agent this system started, or owns a peer in the account.
  bool Managed() const;

  // Appends unless a record of the same kind and id is there.
  void add(Created c);
  const Created* find(std::string_view kind) const;
  const Created* findObj(std::string_view kind, std::string_view name,
                         std::string_view network) const;
  void remove(std::string_view kind, std::string_view id);
  std::vector<Created> roleObjects() const;
};
constexpr auto Fields(record::Of<JoinState>) {
  using S = JoinState;
  return std::tuple{record::F("id", &S::ID),
                    record::F("op", &S::Op),
                    record::F("step", &S::Step),
                    record::F("error", &S::Error),
                    record::F("created", &S::CreatedObjects),
                    record::F("failed_step", &S::FailedStep),
                    record::F("role", &S::Role),
                    record::F("request", &S::Request),
                    record::F("peer_name", &S::PeerName, record::kOmitEmpty),
                    record::F("peer_id", &S::PeerID, record::kOmitEmpty),
                    record::F("group_id", &S::GroupID, record::kOmitEmpty),
                    record::F("role_change", &S::RoleChange, record::kOmitEmpty),
                    record::F("prev_request", &S::PrevRequest, record::kOmitEmpty),
                    record::F("attempt", &S::Attempt, record::kOmitEmpty),
                    record::F("pending", &S::Pending, record::kOmitEmpty),
                    record::F("known_peers", &S::KnownPeers, record::kOmitEmpty),
                    record::F("known_taken", &S::KnownTaken, record::kOmitEmpty),
                    record::F("agent", &S::Agent),
                    record::F("drop_identity", &S::DropIdentity, record::kOmitEmpty),
                    record::F("agent_version", &S::AgentVersion, record::kOmitEmpty),
                    record::F("management_url", &S::ManagementURL, record::kOmitEmpty),
                    record::F("agent_update", &S::Update, record::kOmitEmpty),
                    record::F("started_at", &S::StartedAt),
                    record::F("updated_at", &S::UpdatedAt)};
}

// The record's JSON text, and its reading (a malformed record is an error, never a guess).
std::string EncodeState(const JoinState& s);
Result<JoinState> DecodeState(std::string_view text);
// A join as an administrator sends it: a member of the wrong JSON type is refused, naming it.
Result<JoinRequest> DecodeRequest(std::string_view text);

db::Table MeshStateTable();

// Where the engine keeps the record; the database store below, or a test's wrapper of it.
class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual Result<std::optional<JoinState>> Load(const Context& ctx) = 0;
  virtual Status Save(const Context& ctx, const JoinState& s) = 0;
};

// The single row "local" of table netbird_mesh_state. Holds no lock: the engine is its only
// writer.
class Store final : public StateStore {
 public:
  explicit Store(db::Database* db) : db_(db) {}
  Result<std::optional<JoinState>> Load(const Context& ctx) override;
  Status Save(const Context& ctx, const JoinState& s) override;

 private:
  db::Database* db_;
};

}  // namespace keldra::netbird::mesh
