/*
 * Rebuilds a node's log entries by decoding the engine's segment files straight from disk.
 * ReadRaftLog sorts the directory's files into closed and open segments by name, orders each group
 * by its leading number and has ReadSegment append to one shared vector, closed segments first.
 */
#include "testing/raft_log.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace keldra::testing {
namespace {

// Little-endian; the cast to unsigned char keeps a byte such as 0x80 from being sign-extended over
// the higher bytes.
std::uint64_t U64(const std::string& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= std::uint64_t(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

std::uint32_t U32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= std::uint32_t(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

// A segment: an 8-byte format number, then batches of [two checksums][entry count]
// [count x (term, type, size)][each entry's data padded to 8 bytes]. An open segment ends where
// a batch has no entries (the rest was preallocated).
void ReadSegment(const std::filesystem::path& path, std::vector<RaftLogEntry>& out) {
  std::ifstream in(path, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 8;
  while (at + 16 <= b.size()) {
    std::uint64_t n = U64(b, at + 8);
    // The upper bound also keeps 16 * n from overflowing on a garbage count.
    if (n == 0 || n > 1u << 20) return;
    std::size_t headers = at + 16;
    std::size_t data = headers + 16 * n;
    if (data > b.size()) return;
    // Collected apart from `out`, so a batch cut short adds none of its entries.
    std::vector<RaftLogEntry> batch;
    for (std::uint64_t i = 0; i < n; i++) {
      std::size_t h = headers + 16 * i;
      std::size_t len = U32(b, h + 12);
      if (data + len > b.size()) return;
      batch.push_back({U64(b, h), static_cast<unsigned char>(b[h + 8]), b.substr(data, len)});
      // Rounds up to the padding: 13 bytes of data advance by 16, 16 by 16.
      data += (len + 7) / 8 * 8;
    }
    out.insert(out.end(), batch.begin(), batch.end());
    at = data;
  }
}

}  // namespace

std::vector<RaftLogEntry> ReadRaftLog(const std::string& engine_dir) {
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> closed, open;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty result instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(engine_dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("open-")) {
      open.emplace_back(std::stoull(name.substr(5)), e.path());
    } else if (name.size() == 33 && name[16] == '-' &&
               std::all_of(name.begin(), name.begin() + 16, ::isdigit)) {
      closed.emplace_back(std::stoull(name.substr(0, 16)), e.path());
    }
  }
  std::sort(closed.begin(), closed.end());
  std::sort(open.begin(), open.end());
  std::vector<RaftLogEntry> out;
  for (const auto& [_, p] : closed) ReadSegment(p, out);
  for (const auto& [_, p] : open) ReadSegment(p, out);
  return out;
}

}  // namespace keldra::testing
