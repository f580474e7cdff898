/*
 * Takes a proposed backup repository from request body to tested configuration. Decoding splits
 * one JSON object into settings and secrets, validation applies the rules of the chosen backend,
 * and the remote test then lets restic open or create the repository. For SFTP that test also
 * fixes the host keys, which is why it returns a configuration to store instead of a bare success.
 * Filesystem repositories have their own helpers: one proposes a directory, one probes it for
 * writing, and one words the advice when the probe fails.
 */
#include "appbackup/server/repo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "appbackup/hostpaths.h"
#include "appbackup/restic.h"
#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "lib/httpclient/host_check.h"
#include "lib/record/checked.h"
#include "lib/record/json.h"

namespace keldra::appbackup::server {

namespace {

// Trailing slashes go so that a path starting with "/" can be appended directly: "/host/" and
// "/srv" give "/host/srv". A lone "/" is left as it is.
std::string TrimRoot(std::string root) {
  root = std::string(strings::Trim(root));
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  return root;
}

}  // namespace

Result<nlohmann::json> ParseBodyObject(std::string_view body) {
  // With exceptions off, a syntax error yields a discarded value, which has to be tested before
  // anything else. An empty body ends up here too.
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Failf("the body is not valid JSON");
  if (!j.is_object()) return Failf("the body must be a JSON object");
  return j;
}

Result<RepoRequest> DecodeRepoRequest(std::string_view body) {
  auto j = ParseBodyObject(body);
  if (!j) return Fail(j.error());
  RepoRequest req;
  // Settings and secrets are read from the same object, one after the other, because their keys
  // share the top level.
  if (auto st = record::ReadChecked(*j, req.config); !st) return Fail(st.error());
  if (auto st = record::ReadChecked(*j, req.secrets); !st) return Fail(st.error());
  return req;
}

namespace {

// restic connects on its own, so the address is looked at before it runs: a repository is never
// the instance's metadata service.
Status CheckRepoHost(std::string_view authority) {
  if (auto st = httpclient::CheckHostAddresses(authority); !st) {
    return Failf("the repository cannot be reached there: {}", st.error().Message());
  }
  return Ok();
}

}  // namespace

// The password rules come first and hold for every backend; after them each backend checks its
// required fields before it looks at any address or directory.
Status ValidateRepo(const RepoRequest& req, const std::string& host_root) {
  const RepoConfig& c = req.config;
  // A password of blanks counts as none, so "  " is refused with encryption on and accepted with
  // it off.
  bool blank_password = strings::Trim(req.secrets.password).empty();
  if (c.no_password && !blank_password) {
    return Failf(
        "choose one: either encrypt the repository with a password, or create it without "
        "encryption");
  }
  if (!c.no_password && blank_password) {
    return Failf(
        "a repository password is required, or tick \"no encryption\" to create the repository "
        "without one");
  }
  if (c.backend == "sftp") {
    if (c.host.empty() || c.remote_path.empty()) {
      return Failf("host and remote path are required for an SSH repository");
    }
    // The host and user go on ssh's command line: only plain names pass.
    if (auto st = CheckSSHHost(c.host); !st) return st;
    if (!c.user.empty()) {
      if (auto st = CheckSSHUser(c.user); !st) return st;
    }
    // Both ends of the range pass, 0 included.
    if (c.port < 0 || c.port > 65535) return Failf("invalid SSH port {}", c.port);
    return CheckRepoHost(c.host);
  }
  if (c.backend == "local") {
    if (!path::IsAbs(c.path)) return Failf("the repository path must be absolute");
    // The directory is mounted read-write into the server and every job's helper.
    if (auto st = CheckHostDir(c.path, host_root); !st) {
      return Failf("the repository path cannot be used: {}", st.error().Message());
    }
    return Ok();
  }
  if (c.backend == "s3") {
    if (c.endpoint.empty() || c.bucket.empty()) {
      return Failf("endpoint and bucket are required for an S3 repository");
    }
    if (c.access_key_id.empty() || req.secrets.s3_secret_key.empty()) {
      return Failf("access key and secret are required for an S3 repository");
    }
    std::string_view endpoint = strings::Trim(c.endpoint);
    for (std::string_view scheme : {"https://", "http://"}) {
      if (endpoint.starts_with(scheme)) endpoint.remove_prefix(scheme.size());
    }
    return CheckRepoHost(endpoint.substr(0, endpoint.find('/')));
  }
  // Names are matched exactly, so "S3" is as unknown as a misspelt one.
  return Failf("unknown backend {}", strings::Quoted(c.backend));
}

// Takes the settings alone, so the request's secrets are out of its reach; the access key id is a
// setting and does appear.
record::OrderedJson RepoView(const RepoConfig& config) {
  nlohmann::json sorted = record::ToJson(config);  // std::map: keys in alphabetical order
  sorted["backend"] = config.backend;
  // A local repository's address is simply its path; the other backends have theirs built by
  // RepoURL.
  sorted["url"] = config.backend == "local" ? config.path : RepoURL(config);
  record::OrderedJson out = record::OrderedJson::object();
  // The copy runs in the sorted map's order, which is how the alphabetical order reaches the
  // result.
  for (auto it = sorted.begin(); it != sorted.end(); ++it) out[it.key()] = it.value();
  return out;
}

std::string SuggestedBackupPath(const std::string& data_dir, bool in_container,
                                const std::string& stack_host_dir) {
  std::string_view stack = strings::Trim(stack_host_dir);
  // The stack's host directory wins even inside a container, because it already names a place on
  // the host.
  if (!stack.empty()) return path::Join(stack, "backups");
  // Inside a container the data directory is a path of the container, so no host directory can be
  // derived from it.
  if (in_container) return "";
  std::string_view dir = strings::Trim(data_dir);
  if (dir.empty() || dir == "/") return "/var/lib/keldra/backups";
  // The proposal lies beside the data, not in it: "/srv/stack/data" gives "/srv/stack/backups".
  return path::Join(path::Clean(std::string(dir) + "/.."), "backups");
}

// The hint begins with a space because the caller appends it straight to its message.
std::string HostMountHint(const std::string& p, const std::string& host_root) {
  std::string root = TrimRoot(host_root);
  if (root.empty() || root == "/") return "";
  // A path below the mount root already names the host's tree as the server sees it, so the advice
  // to mount it would not fit.
  if (p.starts_with(root + "/")) return "";
  if (path::IsDir(root + p)) {
    return fmt::format(
        " (it exists on the host but keldra only sees it through the read-only {} mount — "
        "bind-mount {} into the app container at the same path, read-write)",
        root, p);
  }
  return fmt::format(" (bind-mount {} into the app container at the same path, read-write)", p);
}

Status AssertRepoWritable(const std::string& p, const std::string& host_root) {
  // A path that is not absolute is passed without a probe.
  if (!path::IsAbs(p)) return Ok();
  // Just one level up is tried: for a missing "/a/b" the directory "/a" must exist.
  std::string dir = path::IsDir(p) ? p : path::Clean(p + "/..");
  if (!path::IsDir(dir)) {
    return Fail(WrapAs(
        kErrRepoNotWritable,
        fmt::format("{}: {} does not exist on this node", kErrRepoNotWritable.Message(), dir),
        Error(dir + " does not exist")));
  }
  // mkstemp needs the six X at the end and writes the chosen name over them, so the string must be
  // writable and afterwards holds the name to unlink.
  std::string probe = path::Join(dir, ".keldra-write-probe-XXXXXX");
  // Making a real file tests what permission bits alone do not show, such as a read-only mount.
  int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    return Fail(WrapAs(kErrRepoNotWritable,
                       fmt::format("{}: {} is not writable here{}", kErrRepoNotWritable.Message(),
                                   dir, HostMountHint(p, host_root)),
                       Error(std::strerror(errno))));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return Ok();
}

Result<RepoConfig> TestRemoteRepo(const Context& ctx, const std::string& restic,
                                  const RepoRequest& req, std::chrono::nanoseconds limit) {
  if (auto st = ValidateRepo(req); !st) return Fail(st.error());
  // One deadline covers both the key scan and restic, so a slow scan leaves less time for opening
  // the repository.
  auto [bounded, cancel] = WithTimeout(ctx, limit);
  RepoConfig config = req.config;
  // Keys are fetched only when none are pinned. Scanning again despite stored keys would accept
  // whatever key the server shows now.
  if (config.backend == "sftp" && strings::Trim(config.ssh_known_hosts).empty()) {
    auto keys = ScanHostKeys(bounded, config.host, config.port);
    if (!keys) return Fail(keys.error());
    config.ssh_known_hosts = *keys;
  }
  // Has to follow the scan, since the configuration passed in must already hold the host keys.
  auto repo =
      Resolve(req.secrets.password, req.secrets.s3_secret_key, req.secrets.ssh_private_key, config);
  if (!repo) return Fail(repo.error());
  auto st = Runner(restic, *repo, config.port).EnsureRepo(bounded);
  if (!st) {
    // The limit ran out, not the caller's patience: say where to look.
    if (ctx.Err() && !bounded.Err()) {
      // The cast drops fractions: the default limit prints as 45 s, and 1500 ms would print as 1
      // s.
      return Failf(
          "the repository did not answer within {} s — check the address (http:// or "
          "https://), the port and that it is reachable from this node",
          std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
    return Fail(st.error());
  }
  return config;
}

}  // namespace keldra::appbackup::server
