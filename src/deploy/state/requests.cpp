/*
 * Turns requests for ports, images, the gateway, NetBird, backups and the database into edits of
 * the desired state file. A public function checks its input first and then hands File a callback
 * that edits the record. File does the rest under two locks: read, change, raise the generation,
 * write. A callback that returns false ends the request without a write. The Request functions do
 * nothing to the file where the controller does not apply changes, while the Reconcile ones leave
 * that question to their caller.
 */
#include "deploy/state/requests.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <utility>

#include "deploy/state/files.h"
#include "deploy/state/validate.h"
#include "lib/base/strings.h"

namespace keldra::deploy {

namespace {

// Every request of this process reads, changes and writes the one file under this lock, and
// under the file lock below, which the controller takes too for the few changes it makes itself
// (taking back a port it went back from, a port set by hand in the stack's .env).
std::mutex& RequestMutex() {
  // Not recursive: a Change callback runs with it held and must not call another function here
  // that takes it.
  static std::mutex mu;
  return mu;
}

// A file of its own, because each write replaces the desired state by a rename. A lock on the
// replaced file would stay with the old inode, and the next process would lock the new one without
// waiting.
constexpr const char* kDesiredStateLockFile = ".desired-state.lock";

// An exclusive flock(2) on the lock file beside the desired state, held while it lives: the
// server and the controller are processes of their own over one data directory.
class FileLock {
 public:
  static Result<FileLock> Take(const std::string& dir) {
    const std::string path = (std::filesystem::path(dir) / kDesiredStateLockFile).string();
    // O_CLOEXEC keeps a started child program from inheriting the descriptor and with it the lock.
    // O_NOFOLLOW makes the open fail when the name is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // No directory holds no record to race over; the request says what it finds there.
    if (fd < 0 && errno == ENOENT) return FileLock(-1);
    if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
    // Waits without a time limit until the other holder lets go; a signal only restarts the wait.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Failf("lock {}: {}", path, std::strerror(err));
    }
    return FileLock(fd);
  }
  // Leaves -1 behind, so the moved-from object's destructor does not close the descriptor and drop
  // the lock while the new owner still relies on it.
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor lets the lock go
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// What File does when there is no record: start one, or end without a change. Requests that only
// adjust or switch off something give up, so they create no file.
enum class WithoutRecord { kStartFresh, kGiveUp };

// `generation` is the one written, or the record's current one when nothing changed; it is 0 when
// there was no record and the request gave up.
struct Outcome {
  bool changed = false;
  long long generation = 0;
};

// What a request does to the record: returns whether the controller has something to do.
using Change = std::function<bool(DesiredState&)>;

// An existing file of nothing but blanks holds nothing to lose; it counts as missing.
bool IsBlankFile(const std::string& dir) {
  std::ifstream in(std::filesystem::path(dir) / kDesiredStateFile, std::ios::binary);
  // A file that cannot be opened is not known to be blank, so File reports the read error instead
  // of starting over.
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  return strings::Trim(text.str()).empty();
}

DesiredState FreshRecord(const std::string& dir, std::string_view db_type,
                         std::string_view db_dsn) {
  DesiredState fresh;
  // Any other type, the empty one included, gives SQLite mode. Callers that pass no type either
  // never create a record or set the mode themselves.
  if (strings::ToLower(strings::Trim(db_type)) == "postgres") {
    fresh.db_mode = kDBModeExternal;
    fresh.db_dsn = std::string(db_dsn);
  } else {
    fresh.db_mode = kDBModeSQLite;
  }
  // A record made anew (the file was removed) continues after the generation the controller
  // last reported, so that no waiter takes an old "applied" for its own request.
  if (auto status = ReadControllerStatus(dir); status && *status) {
    // If the last report was generation 12, the new record starts at 12 and File writes it as 13.
    // With no readable status it starts at 0.
    fresh.generation = std::max(0LL, (*status)->generation);
  }
  return fresh;
}

// The gateway and NetBird requests: an image update the controller has already pulled is not
// pulled again for the raised generation.
void ApplyPullRule(const std::string& dir, DesiredState& state) {
  if (!state.pull_before_apply) return;
  auto status = ReadControllerStatus(dir);
  // Must run before the generation is raised. With record and pull both at 7 the flag is cleared,
  // and the record is written as 8; compared after the raise, 7 against 8 would ask for the same
  // pull again.
  if (status && *status && (*status)->pull_applied_generation >= state.generation) {
    state.pull_before_apply = false;
  }
}

// Whether a change raises the generation: every request does; the controller taking back what it
// already went back from does not, for there is nothing left to apply.
enum class Generation { kRaise, kKeep };

// The one path by which this code writes the record. The change works on a copy in memory, so an
// error at any point before the write leaves the file as it was. Every error is wrapped in
// `failure`, which tells the user what was being requested.
Result<Outcome> File(const std::string& dir, std::string_view db_type, std::string_view db_dsn,
                     std::string_view failure, WithoutRecord without, bool pull_rule,
                     const Change& change, Generation generation = Generation::kRaise) {
  // The mutex comes first, then the file lock; both are held until the function returns, so the
  // record cannot change between the read and the write for anyone who takes them.
  std::lock_guard lock(RequestMutex());
  auto held = FileLock::Take(dir);
  if (!held) return Fail(Wrap(failure, held.error()));
  auto read = ReadDesiredState(dir);
  // Refuses to replace a damaged record, which may still hold a password or settings worth saving.
  // A blank file passes on and is treated as missing below.
  if (!read && !IsBlankFile(dir)) {
    return Fail(Wrap(
        failure, Wrap("the desired state cannot be read; fix or remove it first", read.error())));
  }
  DesiredState state;
  if (read && *read) {
    state = std::move(**read);
  } else if (without == WithoutRecord::kGiveUp) {
    return Outcome{};
  } else {
    state = FreshRecord(dir, db_type, db_dsn);
  }
  // Nothing is written, not even a fresh record that was just built.
  if (!change(state)) return Outcome{.changed = false, .generation = state.generation};
  if (pull_rule) ApplyPullRule(dir, state);
  if (generation == Generation::kRaise) {
    // Checked before the increment, since overflowing a signed counter is undefined behavior.
    if (state.generation == std::numeric_limits<long long>::max()) {
      return Fail(Wrap(failure, Error("the desired state's generation cannot be raised further")));
    }
    state.generation++;
  }
  if (auto st = WriteDesiredState(dir, state); !st) return Fail(Wrap(failure, st.error()));
  return Outcome{.changed = true, .generation = state.generation};
}

constexpr std::string_view kPortFailure = "failed to request a port change from the controller";
constexpr std::string_view kIPv4Failure =
    "failed to record the machine's address for the controller";
constexpr std::string_view kGatewayFailure =
    "failed to request the gateway state from the controller";
constexpr std::string_view kRecreateFailure = "failed to request a recreate from the controller";
constexpr std::string_view kBackupFailure =
    "failed to request the backup mount from the controller";
constexpr std::string_view kImageFailure = "failed to request update from the controller";
constexpr std::string_view kNetBirdFailure =
    "failed to request the NetBird agent from the controller";
constexpr std::string_view kWithdrawFailure = "failed to take back the ports the stack went back from";

}  // namespace

Result<bool> RequestPortChange(const std::string& dir, std::string_view db_type,
                               std::string_view db_dsn, std::string_view http_port,
                               std::string_view raft_port, const Deployment& where) {
  const std::string http(strings::Trim(http_port)), raft(strings::Trim(raft_port));
  // An empty port means "leave it as recorded", so only a given one is checked. The checks come
  // before the test of where this runs, so bad input is refused everywhere.
  if (!http.empty()) {
    if (auto st = ValidatePortText("HTTP port", http); !st) return Fail(st.error());
  }
  if (!raft.empty()) {
    if (auto st = ValidatePortText("Raft port", raft); !st) return Fail(st.error());
  }
  if (!where.ControllerApplies()) return false;
  auto out = File(dir, db_type, db_dsn, kPortFailure, WithoutRecord::kStartFresh, false,
                  [&](DesiredState& s) {
                    if (!http.empty()) s.http_port = http;
                    if (!raft.empty()) s.raft_port = raft;
                    // Filing the ports already on record still raises the generation and counts as
                    // a change.
                    return true;
                  });
  if (!out) return Fail(out.error());
  return out->changed;
}

// Puts back the ports the stack really runs with after the controller gave up on new ones. The
// generation stays, and without a record there is nothing to take back.
Result<bool> WithdrawRefusedPorts(const std::string& dir, std::string_view refused_http,
                                  std::string_view refused_raft, std::string_view ran_http,
                                  std::string_view ran_raft) {
  auto out = File(
      dir, "", "", kWithdrawFailure, WithoutRecord::kGiveUp, false,
      [&](DesiredState& s) {
        bool changed = false;
        auto take_back = [&changed](std::string& port, std::string_view refused,
                                    std::string_view ran) {
          // Acts only while the record still holds the refused port. With 8081 refused and 8080
          // running, a recorded 8081 becomes 8080, but a 9090 requested in the meantime stays.
          if (refused.empty() || port != refused || ran.empty() || refused == ran) return;
          port = std::string(ran);
          changed = true;
        };
        take_back(s.http_port, refused_http, ran_http);
        take_back(s.raft_port, refused_raft, ran_raft);
        return changed;
      },
      Generation::kKeep);
  if (!out) return Fail(out.error());
  return out->changed;
}

Result<bool> RequestRecreate(const std::string& dir, std::string_view db_type,
                             std::string_view db_dsn, const Deployment& where) {
  if (!where.ControllerApplies()) return false;
  auto out = File(dir, db_type, db_dsn, kRecreateFailure, WithoutRecord::kStartFresh, false,
                  [](DesiredState& s) {
                    // The generation this request raises to: the controller recreates the
                    // application once for it. A generation at the end of the counter is
                    // refused before anything is written.
                    if (s.generation == std::numeric_limits<long long>::max()) return true;
                    // File raises the generation right after this, so both numbers end up equal:
                    // from 7, both are written as 8.
                    s.restart_generation = s.generation + 1;
                    return true;
                  });
  if (!out) return Fail(out.error());
  return out->changed;
}

Result<bool> RequestImageUpdate(const std::string& dir, std::string_view db_type,
                                std::string_view db_dsn, std::string_view image,
                                const Deployment& where) {
  const std::string wanted(strings::Trim(image));
  if (auto st = ValidateImageReference(wanted); !st) return Fail(st.error());
  if (!where.ControllerApplies()) return false;
  auto out = File(dir, db_type, db_dsn, kImageFailure, WithoutRecord::kStartFresh, false,
                  [&](DesiredState& s) {
                    s.image = wanted;
                    // This request runs without the pull rule, which could clear the flag at once:
                    // a pull already done for the current generation says nothing about the new
                    // image.
                    s.pull_before_apply = true;
                    return true;
                  });
  if (!out) return Fail(out.error());
  return out->changed;
}

Result<bool> ReconcileIPv4DesiredState(const std::string& dir, std::string_view ipv4) {
  const std::string address(strings::Trim(ipv4));
  // An empty address means none is known; the recorded one stays.
  if (address.empty()) return false;
  if (auto st = ValidateIPv4(address); !st) return Fail(st.error());
  auto out = File(dir, "", "", kIPv4Failure, WithoutRecord::kGiveUp, false, [&](DesiredState& s) {
    // Returning false for the same address lets callers repeat this without raising the generation
    // each time.
    if (std::string(strings::Trim(s.ipv4)) == address) return false;
    s.ipv4 = address;
    return true;
  });
  if (!out) return Fail(out.error());
  return out->changed;
}

Result<bool> RequestIPv4Change(const std::string& dir, std::string_view ipv4,
                               const Deployment& where) {
  if (!where.ControllerApplies()) {
    // A bad address is still refused, so callers learn of it wherever they run.
    if (auto address = strings::Trim(ipv4); !address.empty()) {
      if (auto st = ValidateIPv4(address); !st) return Fail(st.error());
    }
    return false;
  }
  return ReconcileIPv4DesiredState(dir, ipv4);
}

// Records the wanted gateway. Switching it off needs an existing record, and the settings are
// validated even then.
Result<bool> ReconcileGatewayDesiredState(const std::string& dir, std::string_view db_type,
                                          std::string_view db_dsn,
                                          const GatewayProvision& gateway) {
  if (auto st = ValidateGateway(gateway); !st) return Fail(st.error());
  auto out = File(dir, db_type, db_dsn, kGatewayFailure,
                  gateway.enabled ? WithoutRecord::kStartFresh : WithoutRecord::kGiveUp, true,
                  [&](DesiredState& s) {
                    if (gateway.enabled) {
                      // Equal compares lists in order, so the same stream ports in another order
                      // count as a change.
                      if (s.gateway && s.gateway->Equal(gateway)) return false;
                      s.gateway = gateway;
                      return true;
                    }
                    if (!s.GatewayEnabled()) return false;
                    // Switching off also clears the old settings; the section stays with enabled
                    // set to false.
                    s.gateway = GatewayProvision{};
                    return true;
                  });
  if (!out) return Fail(out.error());
  return out->changed;
}

Result<bool> RequestGatewayState(const std::string& dir, std::string_view db_type,
                                 std::string_view db_dsn, const GatewayProvision& gateway,
                                 const Deployment& where) {
  if (!where.ControllerApplies()) {
    if (auto st = ValidateGateway(gateway); !st) return Fail(st.error());
    return false;
  }
  return ReconcileGatewayDesiredState(dir, db_type, db_dsn, gateway);
}

Result<bool> RequestBackupMount(const std::string& dir, std::string_view db_type,
                                std::string_view db_dsn, std::string_view host_path,
                                const Deployment& where) {
  const std::string path(strings::Trim(host_path));
  if (!path.empty()) {
    if (auto st = ValidateHostPath("backup path", path); !st) return Fail(st.error());
  }
  if (!where.ControllerApplies()) return false;
  auto out = File(dir, db_type, db_dsn, kBackupFailure, WithoutRecord::kStartFresh, false,
                  [&](DesiredState& s) {
                    // An empty path removes the mount. With no record and an empty path, the fresh
                    // record already matches, so no file is created.
                    if (s.backup_host_path == path) return false;
                    s.backup_host_path = path;
                    return true;
                  });
  if (!out) return Fail(out.error());
  return out->changed;
}

Result<NetBirdRequest> ReconcileNetBirdDesiredState(const std::string& dir,
                                                    std::string_view db_type,
                                                    std::string_view db_dsn,
                                                    const NetBirdProvision& netbird) {
  if (auto st = ValidateNetBird(netbird); !st) return Fail(st.error());
  // Dropping the identity is work for the controller even with the agent disabled, so it may start
  // a record too.
  const bool wanted = netbird.enabled || netbird.drop_identity;
  auto out = File(dir, db_type, db_dsn, kNetBirdFailure,
                  wanted ? WithoutRecord::kStartFresh : WithoutRecord::kGiveUp, true,
                  [&](DesiredState& s) {
                    if (s.netbird && *s.netbird == netbird) return false;
                    // An agent that is already off stays as recorded, even if the other members of
                    // the request differ.
                    if (!wanted && !s.NetBirdEnabled()) return false;
                    s.netbird = netbird;
                    return true;
                  });
  if (!out) return Fail(out.error());
  // The generation comes back even without a change, so a caller can still look up how the
  // recorded state stands.
  return NetBirdRequest{.changed = out->changed, .generation = out->generation};
}

Result<NetBirdRequest> RequestNetBirdState(const std::string& dir, std::string_view db_type,
                                           std::string_view db_dsn, const NetBirdProvision& netbird,
                                           const Deployment& where) {
  if (!where.ControllerApplies()) {
    if (auto st = ValidateNetBird(netbird); !st) return Fail(st.error());
    return NetBirdRequest{};
  }
  return ReconcileNetBirdDesiredState(dir, db_type, db_dsn, netbird);
}

Status WriteDesiredDatabase(const std::string& dir, const std::string& mode, const std::string& dsn,
                            const DBProvision& db) {
  const bool managed = mode == kDBModeManaged;
  // Outside managed mode the credentials are blanked before validation and writing, so an earlier
  // managed password does not linger in the record.
  const DBProvision section = managed ? db : DBProvision{};
  if (auto st = ValidateDatabase(mode, dsn, section); !st) return st;
  auto out = File(dir, "", "", "failed to record the database for the controller",
                  WithoutRecord::kStartFresh, false, [&](DesiredState& s) {
                    s.db_mode = mode;
                    s.db_dsn = dsn;
                    s.db = section;
                    return true;
                  });
  if (!out) return Fail(out.error());
  return Ok();
}

// Returns the managed database's recorded password, or an empty string when the record is missing
// or unreadable, the mode is another one, or the password is blank. Callers cannot tell these
// cases apart. It takes no file lock: the file is replaced by a rename, so one read sees a whole
// record.
std::string ManagedPasswordOnRecord(const std::string& dir) {
  std::lock_guard lock(RequestMutex());
  auto read = ReadDesiredState(dir);
  if (!read || !*read || (*read)->db_mode != kDBModeManaged) return "";
  const std::string& password = (*read)->db.password;
  // Trimmed only for the test; the password is returned with its spaces, which are part of it.
  return strings::Trim(password).empty() ? "" : password;
}

}  // namespace keldra::deploy
