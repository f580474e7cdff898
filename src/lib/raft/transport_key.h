#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"

// The cluster transport key: 32 random bytes made when a cluster is bootstrapped, kept in the
// node's Raft data directory (mode 0600), and handed to a joining node in its join reply. Peers
// without it cannot open a connection to this node's consensus port, nor this node to theirs.
namespace keldra::raft {

// There is no key, or not one of the right size.
inline const Sentinel kErrNoTransportKey{"raft: no cluster transport key"};

inline constexpr std::string_view kTransportKeyFile = "transport-key";
inline constexpr std::size_t kTransportKeySize = 32;

// The key in the directory; kErrNoTransportKey when there is none (a node that has not joined,
// or was reset).
Result<std::string> LoadTransportKey(const std::string& dir);
// The key in the directory, made when there is none (bootstrapping a new cluster).
Result<std::string> EnsureTransportKey(const std::string& dir);
// Stores a key received from the cluster (the join reply), replacing any other.
Status InstallTransportKey(const std::string& dir, std::string_view key);
// A wipe starts a new cluster identity: a new key replaces the old one.
Result<std::string> RegenerateTransportKey(const std::string& dir);
// A factory reset leaves no key behind. Nothing to delete is not an error.
Status DeleteTransportKey(const std::string& dir);

// The key as it travels in a join reply (lower-case hex), and back; the decoder refuses
// anything that is not exactly a key.
std::string EncodeTransportKey(std::string_view key);
Result<std::string> DecodeTransportKey(std::string_view text);

}  // namespace keldra::raft
