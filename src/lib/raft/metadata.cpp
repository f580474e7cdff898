#include "lib/raft/metadata.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>

#include "lib/base/atomic_file.h"

namespace keldra::raft {

namespace {

// Four little-endian 64-bit words: the format (1), the version, the term and the vote.
constexpr std::size_t kWords = 4;
constexpr std::size_t kSize = kWords * 8;
constexpr std::uint64_t kFormat = 1;

using Words = std::array<std::uint64_t, kWords>;

std::string FileOf(const std::string& dir, int n) {
  return (std::filesystem::path(dir) / ("metadata" + std::to_string(n))).string();
}

// The file's words when it is a valid metadata file of its slot (odd versions live in the first,
// even ones in the second).
std::optional<Words> Read(const std::string& path, int n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() != kSize) return std::nullopt;
  Words w{};
  for (std::size_t i = 0; i < kWords; ++i) {
    for (int b = 0; b < 8; ++b) {
      w[i] |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i * 8 + b])) << (8 * b);
    }
  }
  if (w[0] != kFormat || w[1] == 0 || (w[1] % 2 == 1) != (n == 1)) return std::nullopt;
  return w;
}

std::string Encode(const Words& w) {
  std::string out;
  for (std::uint64_t word : w) {
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<char>((word >> (8 * b)) & 0xff));
  }
  return out;
}

// Empty or shorter than a whole file: what a write that failed leaves behind.
bool MissingOrTorn(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return !ec;
  auto size = std::filesystem::file_size(path, ec);
  return !ec && size < kSize;
}

}  // namespace

Result<bool> CompleteMetadata(const std::string& dir) {
  for (int n : {1, 2}) {
    const int other = n == 1 ? 2 : 1;
    auto valid = Read(FileOf(dir, n), n);
    if (!valid || !MissingOrTorn(FileOf(dir, other))) continue;
    Words next = *valid;
    next[1] += 1;
    if (auto st = WriteFileAtomic(FileOf(dir, other), Encode(next), 0600); !st) {
      return Fail(st.error());
    }
    return true;
  }
  return false;
}

}  // namespace keldra::raft
