#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "deploy/state/agents.h"
#include "deploy/state/controller_status.h"
#include "deploy/state/desired_state.h"
#include "lib/base/result.h"

// The files the server and the deployment controller share in the data directory: their whole
// interface, since the two processes never call each other. Each file has one writing side and
// is replaced whole by a rename, so a reader sees the old file or the new one, never a mix.
namespace keldra::deploy {

inline constexpr const char* kDesiredStateFile = "desired-state.json";
inline constexpr const char* kControllerStatusFile = "controller-status.json";
inline constexpr const char* kNetBirdAgentsFile = "netbird-agents.json";
inline constexpr const char* kNetBirdAgentsRefreshFile = "netbird-agents.refresh";

// Owner-only: the desired state carries the managed database's password and the NetBird setup
// key.
inline constexpr unsigned kDesiredStateMode = 0600;
inline constexpr unsigned kSharedFileMode = 0644;

// Writes `text` to a fresh ".tmp" sibling of `path` (never through a link planted there),
// flushes it to disk with the given permissions and renames it onto `path`. On any failure the
// old file stays in place.
Status writeFileAtomic(const std::string& path, std::string_view text, unsigned permissions);
// A file's bytes, or none when it does not exist.
Result<std::optional<std::string>> ReadFileText(const std::string& path);

// Writes `value` indented by two spaces, without a trailing line feed, to a fresh ".tmp" sibling
// of `path` (never through a link planted there), flushes it to disk with the given permissions
// and renames it onto `path`. On any failure the old file stays in place.
Status writeJSONAtomic(const std::string& path, const nlohmann::ordered_json& value,
                       unsigned permissions);

// The readers: a missing file is no record and no error; a file that cannot be read, or whose
// text is not a valid record, is an error naming the file.
Result<std::optional<DesiredState>> ReadDesiredState(const std::string& dir);
Status WriteDesiredState(const std::string& dir, const DesiredState& state);

Result<std::optional<ControllerStatus>> ReadControllerStatus(const std::string& dir);
Status WriteControllerStatus(const std::string& dir, long long generation, const std::string& phase,
                             const std::string& message, const std::string& error,
                             const std::string& updated_at, const ServiceMap& services,
                             long long pull_applied_generation);

Result<std::optional<NetBirdAgents>> ReadNetBirdAgents(const std::string& dir);
Status WriteNetBirdAgents(const std::string& dir, record::TimePoint taken_at,
                          const std::vector<NetBirdAgentRaw>& agents);

// Asks the controller's agents loop for a fresh snapshot.
Status RequestNetBirdAgentsRefresh(const std::string& dir, record::TimePoint now);
// When the last refresh was asked for; the zero time when the file is missing or unreadable.
record::TimePoint NetBirdAgentsRefreshAt(const std::string& dir);

}  // namespace keldra::deploy
