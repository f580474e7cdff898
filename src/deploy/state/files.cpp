/*
 * Reads and writes the JSON files that the server and the controller exchange in the data
 * directory. A read goes from raw text through a JSON object to a typed record, and each stage
 * passes on both an error and the "no file" result. A write turns the record into indented JSON
 * and hands it to the atomic writer with the file's permissions. Nothing here takes a lock, so a
 * caller that reads, changes and writes back must hold one around the whole sequence.
 */
#include "deploy/state/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>

#include "lib/base/atomic_file.h"
#include "lib/record/json.h"

namespace keldra::deploy {

namespace {

using Json = nlohmann::ordered_json;

std::string PathIn(const std::string& dir, const char* file) {
  return (std::filesystem::path(dir) / file).string();
}

}  // namespace

Result<std::optional<std::string>> ReadFileText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file is "none"; an empty file yields an empty string, which ReadJSON then
    // refuses as invalid JSON.
    if (errno == ENOENT) return std::optional<std::string>();
    return Failf("read {}: {}", path, std::strerror(errno));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before it delivered any bytes; nothing is lost by trying
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept aside because close() may overwrite errno before the message is built.
      const int saved = errno;
      ::close(fd);
      return Failf("read {}: {}", path, std::strerror(saved));
    }
    if (n == 0) break;
    // Appends by count, so zero bytes in the file survive.
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

namespace {

Result<std::optional<Json>> ReadJSON(const std::string& path) {
  auto text = ReadFileText(path);
  if (!text) return Fail(text.error());
  if (!*text) return std::optional<Json>();
  // With exceptions off, bad text gives a discarded value, which the next check turns into an
  // error naming the file.
  Json j = Json::parse(**text, nullptr, false);
  if (j.is_discarded()) return Failf("{} is not valid JSON", path);
  if (!j.is_object()) return Failf("{} does not hold a JSON object", path);
  return std::optional<Json>(std::move(j));
}

// Goes from path to record for the types whose field table is enough. The JSON conversion reports
// a wrong member type by throwing; the catch turns that into an error result, so callers see no
// exception from it.
template <typename R>
Result<std::optional<R>> ReadRecord(const std::string& path) {
  auto j = ReadJSON(path);
  if (!j) return Fail(j.error());
  if (!*j) return std::optional<R>();
  R r;
  try {
    record::FromJson(**j, r);
  } catch (const std::exception& e) {
    return Failf("{} is not a valid record: {}", path, e.what());
  }
  return std::optional<R>(std::move(r));
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view text, unsigned permissions) {
  return WriteFileAtomic(path, text, permissions);
}

Status writeJSONAtomic(const std::string& path, const Json& value, unsigned permissions) {
  // Text that is not valid UTF-8, such as a container's error output, is written with replacement
  // characters instead of making dump() throw.
  return writeFileAtomic(path, value.dump(2, ' ', false, Json::error_handler_t::replace),
                         permissions);
}

Result<std::optional<DesiredState>> ReadDesiredState(const std::string& dir) {
  const std::string path = PathIn(dir, kDesiredStateFile);
  auto j = ReadJSON(path);
  if (!j) return Fail(j.error());
  if (!*j) return std::optional<DesiredState>();
  // Not ReadRecord: this conversion also checks the generation and keeps members it does not know.
  auto state = DesiredStateFromJson(**j);
  if (!state) return Fail(Wrap(path, state.error()));
  return std::optional<DesiredState>(std::move(*state));
}

Status WriteDesiredState(const std::string& dir, const DesiredState& state) {
  // The ToJson of this namespace puts the unknown members back; record::ToJson alone would drop
  // them from the file.
  return writeJSONAtomic(PathIn(dir, kDesiredStateFile), ToJson(state), kDesiredStateMode);
}

Result<std::optional<ControllerStatus>> ReadControllerStatus(const std::string& dir) {
  return ReadRecord<ControllerStatus>(PathIn(dir, kControllerStatusFile));
}

Status WriteControllerStatus(const std::string& dir, long long generation, const std::string& phase,
                             const std::string& message, const std::string& error,
                             const std::string& updated_at, const ServiceMap& services,
                             long long pull_applied_generation) {
  const ControllerStatus status{.generation = generation,
                                .phase = phase,
                                .message = message,
                                .error = error,
                                .updated_at = updated_at,
                                .services = services,
                                .pull_applied_generation = pull_applied_generation};
  return writeJSONAtomic(PathIn(dir, kControllerStatusFile), record::ToJson(status),
                         kSharedFileMode);
}

Result<std::optional<NetBirdAgents>> ReadNetBirdAgents(const std::string& dir) {
  return ReadRecord<NetBirdAgents>(PathIn(dir, kNetBirdAgentsFile));
}

Status WriteNetBirdAgents(const std::string& dir, record::TimePoint taken_at,
                          const std::vector<NetBirdAgentRaw>& agents) {
  const NetBirdAgents snapshot{.taken_at = taken_at, .agents = agents};
  return writeJSONAtomic(PathIn(dir, kNetBirdAgentsFile), record::ToJson(snapshot),
                         kSharedFileMode);
}

Status RequestNetBirdAgentsRefresh(const std::string& dir, record::TimePoint now) {
  return writeJSONAtomic(PathIn(dir, kNetBirdAgentsRefreshFile),
                         record::ToJson(NetBirdAgentsRefresh{.requested_at = now}),
                         kSharedFileMode);
}

record::TimePoint NetBirdAgentsRefreshAt(const std::string& dir) {
  auto refresh = ReadRecord<NetBirdAgentsRefresh>(PathIn(dir, kNetBirdAgentsRefreshFile));
  // An unreadable file and a missing one give the same zero time, so a damaged refresh file counts
  // as no request.
  if (!refresh || !*refresh) return {};
  return (*refresh)->requested_at;
}

}  // namespace keldra::deploy
