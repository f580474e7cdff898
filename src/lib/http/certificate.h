#pragma once

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace keldra::http {

// A certificate chain with its private key, parsed once so that a handshake only attaches them.
// Copies share the parsed objects.
class Certificate {
 public:
  // chain_pem holds the leaf certificate first, then any intermediates; key_pem its private key.
  static Result<Certificate> FromPem(std::string_view chain_pem, std::string_view key_pem);

  X509* Leaf() const;
  EVP_PKEY* Key() const;
  // Intermediates, leaf excluded.
  const std::vector<X509*>& Chain() const;

  struct State;

 private:
  explicit Certificate(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// Consulted on every TLS handshake with the name the client asked for (empty when it sent
// none). An error fails that handshake alone; the connection is closed and nothing else changes.
// It runs on an I/O thread, so it must answer from memory.
using GetCertificate = std::function<Result<Certificate>(std::string_view server_name)>;

}  // namespace keldra::http
