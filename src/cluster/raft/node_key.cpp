/*
 * Creates or loads a node's Ed25519 key pair, signs requests with it and checks such signatures
 * from other nodes. The public half travels as a word in a node's capability list, from which it
 * is read back and where the first recorded key outlasts later ones. Signing and checking build
 * the signed text through the same helper, so a change to its layout makes nodes with the old and
 * the new layout refuse each other.
 */
#include "cluster/raft/node_key.h"

#include <filesystem>

#include "lib/base/atomic_file.h"
#include "lib/crypto/base64.h"
#include "lib/crypto/ed25519.h"

namespace keldra::cluster::raft {

namespace {

constexpr std::size_t kKeyFileLimit = 4096;

// What a node signs: the version, the node it speaks for and the request's cluster signature,
// each on a line of its own.
std::string Message(std::string_view node, std::string_view inner) {
  // For node "alpha" and inner "abc" the signed text is "kd-node-signature-v1\nalpha\nabc", with
  // no newline at the end.
  std::string m = "kd-node-signature-";
  m.append(kNodeSignatureVersion);
  m.push_back('\n');
  m.append(node);
  m.push_back('\n');
  m.append(inner);
  return m;
}

}  // namespace

Result<std::shared_ptr<const NodeKey>> NodeKey::Generate(const crypto::RandomSource& random) {
  auto pair = crypto::GenerateEd25519(random);
  if (!pair) return Fail(pair.error());
  return std::shared_ptr<const NodeKey>(
      new NodeKey(std::move(pair->private_key), crypto::Base64URLEncode(pair->public_key)));
}

Result<std::shared_ptr<const NodeKey>> NodeKey::LoadOrCreate(const std::string& dir) {
  const std::string path = (std::filesystem::path(dir) / kNodeKeyFile).string();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    auto made = Generate();
    if (!made) return made;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Failf("raft: create {:?}: {}", dir, ec.message());
    // The key is returned only once it is stored, so a failed write cannot leave the caller using
    // a key that the next start would not find.
    if (auto st = WriteFileAtomic(path, crypto::Base64URLEncode((*made)->private_) + "\n", 0600);
        !st) {
      return Failf("raft: write {:?}: {}", path, st.error().Message());
    }
    return made;
  }
  auto text = ReadRegularFile(path, kKeyFileLimit);
  if (!text) return Failf("raft: read {:?}: {}", path, text.error().Message());
  std::string_view t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  auto raw = crypto::Base64URLDecode(t);
  if (!raw || raw->size() != crypto::kEd25519PrivateKeySize) {
    return Failf("raft: {:?} holds no node signing key", path);
  }
  // The private key ends with its public half, so the file needs to store only one value. The copy
  // is taken before raw is moved from below.
  std::string pub = raw->substr(crypto::kEd25519PrivateKeySize - crypto::kEd25519PublicKeySize);
  // A key whose halves do not belong together signs nothing; found now, not at the first request.
  if (!crypto::Ed25519Sign(*raw, "check")) {
    return Failf("raft: {:?} holds no valid node signing key", path);
  }
  return std::shared_ptr<const NodeKey>(new NodeKey(std::move(*raw), crypto::Base64URLEncode(pub)));
}

std::string NodeKey::Capability() const { return NodeKeyCapability(public_); }

std::string NodeKeyCapability(std::string_view public_key) {
  return std::string(kNodeKeyPrefix) + std::string(public_key);
}

bool ValidNodePublicKey(std::string_view public_key) {
  auto raw = crypto::Base64URLDecode(public_key);
  return raw && raw->size() == crypto::kEd25519PublicKeySize;
}

std::string NodeKey::Sign(std::string_view node, std::string_view inner) const {
  auto sig = crypto::Ed25519Sign(private_, Message(node, inner));
  // With a pinned key, RefuseNodeSignature reports this empty result as a missing signature.
  if (!sig) return "";
  return std::string(kNodeSignatureVersion) + ":" + crypto::Base64URLEncode(*sig);
}

std::string NodeKeyIn(const std::vector<std::string>& capabilities) {
  for (const std::string& word : capabilities) {
    if (word.starts_with(kNodeKeyPrefix)) return word.substr(kNodeKeyPrefix.size());
  }
  return "";
}

std::vector<std::string> KeepPinnedNodeKey(std::vector<std::string> incoming,
                                           const std::vector<std::string>& stored) {
  const std::string pinned = NodeKeyIn(stored);
  // With nothing pinned yet, the incoming words pass unchanged, so a first key can get in.
  if (pinned.empty()) return incoming;
  // Stored "nodekey=A" and incoming "x", "nodekey=B" give "x", "nodekey=A". Every incoming key
  // word goes, because NodeKeyIn takes the first it finds.
  std::erase_if(incoming, [](const std::string& w) { return w.starts_with(kNodeKeyPrefix); });
  incoming.push_back(NodeKeyCapability(pinned));
  return incoming;
}

std::string RefuseNodeSignature(std::string_view pinned_key, std::string_view node,
                                std::string_view inner, std::string_view proof) {
  if (pinned_key.empty()) return "";
  if (proof.empty()) {
    return std::string(node) +
           " signs as itself with its node key, and this carries no node "
           "signature";
  }
  const std::string prefix = std::string(kNodeSignatureVersion) + ":";
  // "v2:abc" stops here, while "v1:abc" goes on to be decoded and verified.
  if (!proof.starts_with(prefix)) {
    return "node signature of a form this node does not know (it takes " +
           std::string(kNodeSignatureVersion) + ")";
  }
  auto pub = crypto::Base64URLDecode(pinned_key);
  auto sig = crypto::Base64URLDecode(proof.substr(prefix.size()));
  // The text is rebuilt with the name given here, so a signature made for another node's name
  // fails. The decode checks come first because both results are dereferenced.
  if (!pub || !sig || !crypto::Ed25519Verify(*pub, Message(node, inner), *sig)) {
    return "the node signature is not " + std::string(node) + "'s";
  }
  return "";
}

}  // namespace keldra::cluster::raft
