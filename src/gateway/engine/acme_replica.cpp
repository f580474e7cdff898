/*
 * Seals Traefik's certificate store on the gateway node, keeps the sealed copy on other nodes, and
 * turns it back into a live store where none exists. Outgoing hands out the sealed text with the
 * SHA-256 of the plain store, Store checks that pair before writing it to disk, and
 * RestoreIfMissing later opens the kept file. Sealing and opening must use the same purpose and
 * secret. The hash and time of the last send live in memory, so a new process sends its store
 * again.
 */
#include "gateway/engine/acme_replica.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "deploy/state/files.h"
#include "lib/base/atomic_file.h"
#include "lib/crypto/sha256.h"
#include "platform/secretbox/secretbox.h"

namespace keldra::gateway::engine {

namespace fs = std::filesystem;

namespace {

constexpr auto kResendAfter = std::chrono::minutes(30);
constexpr unsigned kPrivateFile = 0600;

// Folds a failed read and an absent value into nullopt, so callers treat an unreadable file like a
// missing one.
std::optional<std::string> ReadAll(const std::string& path) {
  auto text = deploy::ReadFileText(path);
  return text ? *text : std::nullopt;
}

// Creates the directory owner-only when it is missing; one that exists keeps its mode.
bool EnsurePrivateDir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  fs::create_directories(dir, ec);
  if (ec) return false;
  // The umask shapes the mode create_directories gives, so the owner-only mode is set in a second
  // step.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return !ec;
}

}  // namespace

ACMEReplica::ACMEReplica(log::Logger logger, std::string data_dir,
                         std::function<std::string()> secret)
    : logger_(std::move(logger)), data_dir_(std::move(data_dir)), secret_(std::move(secret)) {}

std::string ACMEReplica::StorePath() const {
  return (fs::path(data_dir_) / "traefik" / "acme" / "acme.json").string();
}

std::string ACMEReplica::ReplicaPath() const {
  return (fs::path(data_dir_) / "traefik" / "acme-replica.sealed").string();
}

std::pair<std::string, std::string> ACMEReplica::Outgoing(
    bool gateway_node, std::chrono::system_clock::time_point now) {
  if (!gateway_node) return {};
  auto store = ReadAll(StorePath());
  if (!store || store->empty()) return {};
  std::string digest = crypto::Sha256Hex(*store);
  // Held from the comparison to the update, so two concurrent calls cannot both send the same
  // unchanged store.
  std::lock_guard lock(mu_);
  // The limit is strict: an unchanged store is held back 29 minutes after the last send and goes
  // out at exactly 30.
  if (digest == last_hash_ && now - last_sent_ < kResendAfter) return {};
  const std::string secret = secret_ ? secret_() : std::string();
  auto sealed = platform::secretbox::Seal(platform::secretbox::kPurposeACMEStore, secret, *store);
  // Nothing is remembered, so the next batch tries again (with a secret by then, say).
  if (!sealed) return {};
  last_hash_ = digest;
  last_sent_ = now;
  return {std::move(*sealed), std::move(digest)};
}

void ACMEReplica::Store(std::string_view sealed, std::string_view digest) {
  if (sealed.empty()) return;
  const std::string path = ReplicaPath();
  const std::string hash_path = path + ".hash";
  if (auto kept = ReadAll(hash_path); kept && *kept == digest) return;
  const std::string secret = secret_ ? secret_() : std::string();
  auto opened = platform::secretbox::Open(platform::secretbox::kPurposeACMEStore, secret, sealed);
  if (!opened) return;
  // The digest decides whether a later copy is news: one that does not name this store would
  // make the node skip the real store when it comes.
  if (crypto::Sha256Hex(*opened) != digest) return;
  if (!EnsurePrivateDir(fs::path(path).parent_path())) return;
  // The sealed copy is written before its hash. If the hash write fails, the old hash stays and
  // the next copy is checked and written again; the other order could mark a copy as kept that
  // never reached the disk.
  if (!WriteFileAtomic(path, sealed, kPrivateFile)) return;
  (void)WriteFileAtomic(hash_path, digest, kPrivateFile);
}

bool ACMEReplica::RestoreIfMissing() {
  const std::string store = StorePath();
  std::error_code ec;
  // An error from file_size counts as a missing store, just as a size of zero does.
  if (auto size = fs::file_size(store, ec); !ec && size > 0) return false;
  auto sealed = ReadAll(ReplicaPath());
  if (!sealed) return false;
  const std::string secret = secret_ ? secret_() : std::string();
  auto opened = platform::secretbox::Open(platform::secretbox::kPurposeACMEStore, secret, *sealed);
  if (!opened) {
    logger_.Warn(
        "gateway: the replicated certificate store does not open with this cluster's secret",
        {{"error", opened.error()}});
    return false;
  }
  if (!EnsurePrivateDir(fs::path(store).parent_path())) return false;
  if (!WriteFileAtomic(store, *opened, kPrivateFile)) return false;
  logger_.Info("gateway: restored the certificate store replicated from the previous gateway node");
  return true;
}

bool ACMEReplica::HasReplica() const {
  std::error_code ec;
  return fs::exists(ReplicaPath(), ec);
}

}  // namespace keldra::gateway::engine
