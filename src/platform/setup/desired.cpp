/*
 * Keeps one JSON record per data directory, through which database, port and recreate changes are
 * requested. Port and recreate requests share one helper, which checks the deployment, takes the
 * process lock, loads or starts the record, edits it, raises the generation and replaces the file.
 * The database switch checks the deployment itself and then writes through a function that takes
 * the same lock, so its caller must not already hold it. The helpers that read and write the file
 * do no locking of their own.
 */
#include "platform/setup/desired.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "lib/base/strings.h"

namespace keldra::platform::setup {

namespace {

using Json = nlohmann::ordered_json;

// Several tasks file requests; the file is one per data directory and the process is the only
// writer on this side, so one lock for the process keeps their read-change-write cycles apart.
std::mutex& DesiredStateMutex() {
  static std::mutex mu;
  return mu;
}

std::string PathIn(const std::string& data_dir) {
  return (std::filesystem::path(data_dir) / kDesiredStateFile).string();
}

// The record on disk, or nothing when it is missing or cannot be read or parsed.
std::optional<Json> ReadRecord(const std::string& data_dir) {
  std::ifstream in(PathIn(data_dir), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  Json record = Json::parse(text.str(), nullptr, false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  return record;
}

// The type is compared trimmed and in lower case, so " Postgres " gives "postgres-external" with
// the given DSN; any other type gives "sqlite" and the DSN is dropped. Generation 0 is never what
// reaches the disk, as both callers raise it to 1 before writing.
Json FreshRecord(std::string_view db_type, std::string_view db_dsn) {
  const bool postgres = strings::ToLower(strings::Trim(db_type)) == "postgres";
  Json record = Json::object();
  record["generation"] = 0;
  record["db_mode"] = postgres ? "postgres-external" : "sqlite";
  record["db_dsn"] = postgres ? std::string(db_dsn) : std::string();
  record["db"] = Json{{"name", ""}, {"user", ""}, {"password", ""}};
  record["image"] = "";
  record["pull_before_apply"] = false;
  record["managed_externally"] = false;
  return record;
}

// A missing or non-integer generation counts as 0 and so becomes 1; a recorded 3 becomes 4.
void RaiseGeneration(Json& record) {
  long long generation = 0;
  if (auto it = record.find("generation"); it != record.end() && it->is_number_integer()) {
    generation = it->get<long long>();
  }
  record["generation"] = generation + 1;
}

Status WriteRecord(const std::string& data_dir, const Json& record) {
  const std::string path = PathIn(data_dir);
  // The text goes to a neighbouring file first and takes the real name only once it is complete,
  // so a reader finds either the old record or the new one, and a failed write leaves the old one
  // in place.
  const std::string tmp = path + ".tmp";
  const std::string text = record.dump(2);
  // The record can hold database passwords, so the file is created with access for its owner
  // alone.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("open {}: {}", tmp, std::strerror(errno));
  std::string_view rest = text;
  bool ok = true;
  while (!rest.empty()) {
    // A write may take only part of the text or be interrupted by a signal; the loop carries on
    // with what remains.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closing may overwrite errno, which the message below still needs.
  const int saved = errno;
  ::close(fd);
  if (!ok) return Failf("write {}: {}", tmp, std::strerror(saved));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Failf("rename {}: {}", tmp, std::strerror(errno));
  }
  return Ok();
}

// Reads (or starts) the record, applies `change`, raises the generation and writes it back.
Result<bool> File(const std::string& data_dir, std::string_view db_type, std::string_view db_dsn,
                  const Deployment& deployment, std::string_view failure,
                  const std::function<void(Json&)>& change) {
  if (!deployment.ControllerApplies()) return false;
  std::lock_guard lock(DesiredStateMutex());
  // The type and DSN passed in count only when there is no usable record; otherwise the recorded
  // database members stay.
  Json record = ReadRecord(data_dir).value_or(FreshRecord(db_type, db_dsn));
  change(record);
  RaiseGeneration(record);
  if (auto st = WriteRecord(data_dir, record); !st) return Fail(Wrap(failure, st.error()));
  return true;
}

}  // namespace

Status WriteDesiredDatabase(const std::string& data_dir, const std::string& mode,
                            const std::string& dsn, const ConfigValues& values) {
  std::lock_guard lock(DesiredStateMutex());
  Json record = ReadRecord(data_dir).value_or(FreshRecord("", ""));
  record["db_mode"] = mode;
  record["db_dsn"] = dsn;
  const bool managed = mode == "postgres-managed";
  // The whole object is replaced, so leaving managed mode also clears the earlier credentials.
  record["db"] = Json{{"name", managed ? values.DBName : ""},
                      {"user", managed ? values.DBUser : ""},
                      {"password", managed ? values.DBPassword : ""}};
  RaiseGeneration(record);
  return WriteRecord(data_dir, record);
}

std::string ManagedPasswordOnRecord(const std::string& data_dir) {
  std::lock_guard lock(DesiredStateMutex());
  auto record = ReadRecord(data_dir);
  if (!record || record->value("db_mode", "") != "postgres-managed") return "";
  auto db = record->find("db");
  if (db == record->end() || !db->is_object()) return "";
  std::string password = db->value("password", "");
  // A password of nothing but blanks counts as none; any other is returned untrimmed.
  return strings::Trim(password).empty() ? "" : password;
}

Result<DBSwitch> PrepareDBSwitch(const std::string& data_dir, ConfigValues& values,
                                 const Deployment& deployment) {
  // This comes first because the DSN below is assembled from the host, user and password it fills
  // in. The caller gets them in `values` even when no request is filed.
  if (auto st = finalizeManagedPostgres(values); !st) return Fail(st.error());
  DBSwitch result{.mode = DatabaseMode(values)};
  if (!deployment.ControllerApplies()) return result;
  if (auto st = WriteDesiredDatabase(data_dir, result.mode, AssembleDSN(values), values); !st) {
    return Fail(st.error());
  }
  result.controller_applies = true;
  return result;
}

Result<bool> RequestPortChange(const std::string& data_dir, std::string_view db_type,
                               std::string_view db_dsn, std::string_view http_port,
                               std::string_view raft_port, const Deployment& deployment) {
  return File(data_dir, db_type, db_dsn, deployment,
              "failed to request a port change from the controller", [&](Json& record) {
                // Ports are stored trimmed, so " 9090 " is recorded as "9090".
                if (auto p = strings::Trim(http_port); !p.empty()) record["http_port"] = p;
                if (auto p = strings::Trim(raft_port); !p.empty()) record["raft_port"] = p;
              });
}

Result<bool> RequestRecreate(const std::string& data_dir, std::string_view db_type,
                             std::string_view db_dsn, const Deployment& deployment) {
  // The change is empty on purpose: the raised generation alone carries the request.
  return File(data_dir, db_type, db_dsn, deployment,
              "failed to request a recreate from the controller", [](Json&) {});
}

}  // namespace keldra::platform::setup
