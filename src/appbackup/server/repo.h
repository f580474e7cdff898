#pragma once

#include <chrono>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "appbackup/records.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/record/field.h"

// Setting up a backup repository: the checks of a proposed repository, the test that opens
// (or creates) it, and the host keys of an SFTP server, taken here once and then the only keys
// any job accepts.
namespace keldra::appbackup::server {

inline constexpr Sentinel kErrRepoNotWritable(
    "the repository must be readable AND writable by keldra");
inline constexpr std::chrono::seconds kRepoTestLimit{45};

struct RepoSecrets {
  std::string password;
  std::string s3_secret_key;
  std::string ssh_private_key;
};

constexpr auto Fields(record::Of<RepoSecrets>) {
  using record::F;
  using record::kOmitEmpty;
  return std::tuple{F("password", &RepoSecrets::password),
                    F("s3_secret_key", &RepoSecrets::s3_secret_key, kOmitEmpty),
                    F("ssh_private_key", &RepoSecrets::ssh_private_key, kOmitEmpty)};
}

// The body of a save or a test: the settings and the secrets side by side.
struct RepoRequest {
  RepoConfig config;
  RepoSecrets secrets;
};

// A request body as the JSON object it must be; what is wrong with it otherwise, in words of
// this server's own.
Result<nlohmann::json> ParseBodyObject(std::string_view body);

// Reads a request body (every RepoConfig key and the three secret keys at the top level); a
// member of the wrong JSON type is refused, naming it.
Result<RepoRequest> DecodeRepoRequest(std::string_view body);

// The first rule the request breaks, or success. A filesystem repository's directory is looked
// at below `host_root` (where the host's file system is mounted for a server in a container).
Status ValidateRepo(const RepoRequest& req, const std::string& host_root = "");

// The repository as clients see it: backend, address and the settings that are set, keys in
// alphabetical order; never a secret.
record::OrderedJson RepoView(const RepoConfig& config);

// A host directory proposed for a filesystem repository; empty when there is none to propose.
std::string SuggestedBackupPath(const std::string& data_dir, bool in_container,
                                const std::string& stack_host_dir);

// Fails with kErrRepoNotWritable unless a file can be made in the path (or, when the path does
// not exist yet, its parent). `host_root` is where the host's file system is mounted when the
// server runs in a container (empty outside one); it only shapes the hint of the message.
Status AssertRepoWritable(const std::string& path, const std::string& host_root);
std::string HostMountHint(const std::string& path, const std::string& host_root);

// Opens the SFTP or S3 repository of the request with restic, creating it when it does not
// exist, within `limit`. An SFTP server's host keys are taken first when the request pins none,
// and returned in the configuration to be stored.
Result<RepoConfig> TestRemoteRepo(const Context& ctx, const std::string& restic,
                                  const RepoRequest& req,
                                  std::chrono::nanoseconds limit = kRepoTestLimit);

}  // namespace keldra::appbackup::server
