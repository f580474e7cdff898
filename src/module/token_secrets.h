#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace keldra::module {

// This node's token-signing secrets: the access-token secret in force (the cluster's once this
// node has adopted it), the start-up pair the environment gave, and the key the cluster's token
// secrets are sealed under at rest. The seal key is this node's start-up secret: it stays the
// same for the node's life, while the secret in force changes when the cluster's is adopted.
// Made by the root before any module, since every module signs or opens with them; safe from
// any thread, with its own lock, since the appliers read the seal key while an activation is
// under way.
class TokenSecrets {
 public:
  TokenSecrets(std::string jwt, std::string refresh);

  std::string Current() const;
  // The start-up access-token secret, under which older sealed data still opens.
  std::vector<std::string> Boot() const;
  std::pair<std::string, std::string> BootPair() const;
  std::string SealKey() const;
  // Puts a new secret in force; an empty one is ignored.
  void Adopt(std::string secret);
  // A server started without token secrets gets these as its start-up pair (and signs with them
  // until the cluster's arrive); false, and nothing changes, when it already has a pair.
  bool SetMissing(const std::string& jwt, const std::string& refresh);

 private:
  mutable std::mutex mu_;
  std::string current_;
  std::string boot_jwt_;
  std::string boot_refresh_;
  std::string seal_key_;
};

}  // namespace keldra::module
