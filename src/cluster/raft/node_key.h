#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/crypto/random.h"

// Each node's own signing key. Every node of a cluster holds the cluster secret, and keeps it
// after it leaves or is removed: a signature under that secret shows that the sender was once a
// member, not which member it is. So a node also signs its requests and metric batches with a key
// that no other node holds, and the cluster knows each member's public half from the member's own
// advertisement in the peer catalog. A node that was removed still has its own key, and only
// that key: the membership refuses it under its own name, and its key proves no other name.
namespace keldra::cluster::raft {

// The file in the node's consensus data directory that holds its private key (mode 0600).
inline constexpr std::string_view kNodeKeyFile = "node-signing-key";
// The capability word that carries a node's public key ("nodekey=<base64url>"): nodes of an
// earlier release pass it by as a word they do not know.
inline constexpr std::string_view kNodeKeyPrefix = "nodekey=";
// The version that opens every node signature. A receiver refuses a form it does not know by
// name rather than as a bad signature.
inline constexpr std::string_view kNodeSignatureVersion = "v1";

class NodeKey {
 public:
  // The key in `dir`, made and stored when there is none. A file that holds no valid key is not
  // replaced: the cluster has pinned the public half of the key it held.
  static Result<std::shared_ptr<const NodeKey>> LoadOrCreate(const std::string& dir);
  // A new key from the source, kept nowhere (tests).
  static Result<std::shared_ptr<const NodeKey>> Generate(
      const crypto::RandomSource& random = crypto::SystemRandom);

  // The public key as the capability word carries it.
  const std::string& Public() const { return public_; }
  // The capability word that advertises it.
  std::string Capability() const;
  // "v1:<base64url signature>" by `node` over the signature the cluster secret gave the same
  // request (which covers everything else the request says); empty if signing failed.
  std::string Sign(std::string_view node, std::string_view inner) const;

 private:
  NodeKey(std::string private_key, std::string public_key)
      : private_(std::move(private_key)), public_(std::move(public_key)) {}
  std::string private_;
  std::string public_;
};

// The capability word for a public key in its text form, and whether a text is one.
std::string NodeKeyCapability(std::string_view public_key);
bool ValidNodePublicKey(std::string_view public_key);

// The public key a node's capability words carry; empty when they carry none.
std::string NodeKeyIn(const std::vector<std::string>& capabilities);

// The capabilities of an advertisement as the catalog keeps them: the key the catalog recorded
// for the node first stays its key. Only the node's own advertisement carries a key, but any
// member can have an advertisement submitted; without the pin a removed node, which still holds
// the cluster secret, could advertise a key of its own for another member and sign as that one.
// A node that joins again under its id has had its catalog entry removed first.
std::vector<std::string> KeepPinnedNodeKey(std::vector<std::string> incoming,
                                           const std::vector<std::string>& stored);

// How a sender stands with this node: whether the cluster counts it as a member, and the public
// key the catalog pinned for it (empty: it advertised none, as a node of an earlier release).
struct SenderStanding {
  bool member = true;
  std::string key;
};

// Why the node signature `proof` does not prove that `node` sent the request whose cluster
// signature is `inner`; empty when it does, or when the node has no pinned key (a node of an
// earlier release, which signs with the cluster secret alone).
std::string RefuseNodeSignature(std::string_view pinned_key, std::string_view node,
                                std::string_view inner, std::string_view proof);

}  // namespace keldra::cluster::raft
