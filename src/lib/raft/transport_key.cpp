/*
 * Keeps the transport key as one line of lower-case hex in a file under the node's Raft directory,
 * and converts between that text and the raw bytes. Making, installing and regenerating a key
 * share WriteKey, so they get the same size check, directory creation and file mode. Loading goes
 * through DecodeTransportKey, so a key read back has the exact size. Nothing is cached here: a
 * load reads the file again.
 */
#include "lib/raft/transport_key.h"
#include "lib/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "lib/crypto/random.h"
#include "lib/crypto/sha256.h"

namespace keldra::raft {
namespace {

std::filesystem::path KeyPath(const std::string& dir) {
  return std::filesystem::path(dir) / kTransportKeyFile;
}

// Written to a sibling and renamed, so a reader sees the old key or the new one, never half.
Status WriteKey(const std::string& dir, std::string_view key) {
  // Checked before the disk is touched, so a key of the wrong size leaves the stored one in place.
  if (key.size() != kTransportKeySize) return Fail(kErrNoTransportKey);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failf("raft: create {:?}: {}", dir, ec.message());
  auto path = KeyPath(dir);
  if (auto st = WriteFileAtomic(path.string(), EncodeTransportKey(key) + "\n", 0600); !st) {
    return Failf("raft: write {:?}: {}", path.string(), st.error().Message());
  }
  return Ok();
}

Result<std::string> NewKey(const std::string& dir) {
  auto key = crypto::RandomBytes(crypto::SystemRandom, kTransportKeySize);
  if (!key) return Fail(key.error());
  if (auto st = WriteKey(dir, *key); !st) return Fail(st.error());
  return *key;
}

// Upper-case digits give -1, so a key has one accepted spelling.
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string EncodeTransportKey(std::string_view key) {
  return crypto::HexLower(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
}

Result<std::string> DecodeTransportKey(std::string_view text) {
  // The length comes first: an odd one would make text[i + 1] below read past the end.
  if (text.size() != 2 * kTransportKeySize) return Fail(kErrNoTransportKey);
  std::string key;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = Nibble(text[i]);
    int lo = Nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail(kErrNoTransportKey);
    // "c8" gives hi 12 and lo 8, so 12 << 4 | 8 = 200.
    key.push_back(static_cast<char>(hi << 4 | lo));
  }
  return key;
}

Result<std::string> LoadTransportKey(const std::string& dir) {
  int fd = ::open(KeyPath(dir).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Fail(kErrNoTransportKey);
    return Failf("raft: read {:?}: {}", KeyPath(dir).string(), std::strerror(errno));
  }
  // 66 bytes: 64 digits, the newline and one to spare, so a longer run of digits is seen as too
  // long.
  char buf[2 * kTransportKeySize + 2];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  // A failed read counts as empty text, which the decoder refuses for its length.
  std::string_view text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto key = DecodeTransportKey(text);
  if (!key) {
    return Fail(WrapAs(kErrNoTransportKey,
                       fmt::format("raft: {:?} holds no valid key", KeyPath(dir).string()),
                       key.error()));
  }
  return key;
}

Result<std::string> EnsureTransportKey(const std::string& dir) {
  auto key = LoadTransportKey(dir);
  // A missing and a damaged file both load as kErrNoTransportKey; whether the file exists tells
  // them apart.
  if (key || !key.error().Is(kErrNoTransportKey) || std::filesystem::exists(KeyPath(dir))) {
    // A damaged key is not silently replaced: the cluster would no longer hear this node.
    return key;
  }
  return NewKey(dir);
}

Status InstallTransportKey(const std::string& dir, std::string_view key) {
  return WriteKey(dir, key);
}

Result<std::string> RegenerateTransportKey(const std::string& dir) { return NewKey(dir); }

Status DeleteTransportKey(const std::string& dir) {
  std::error_code ec;
  // Removing a file that is not there leaves ec clear, so a second delete succeeds.
  std::filesystem::remove(KeyPath(dir), ec);
  if (ec) return Failf("raft: delete {:?}: {}", KeyPath(dir).string(), ec.message());
  return Ok();
}

}  // namespace keldra::raft
