#pragma once

#include <chrono>
#include <string>

namespace keldra::testing {

struct Pem {
  std::string cert;
  std::string key;
};

// A throw-away P-256 certificate valid for an hour, made with OpenSSL directly so that TLS tests
// share nothing with the code they test.
Pem MakeSelfSigned(const std::string& common_name);

// The same, naming 127.0.0.1 and localhost as subject alternative names, so that a client that
// trusts the certificate as its authority accepts it for a loopback server.
Pem MakeSelfSignedForLoopback();

// Validity (relative to now) and subject alternative names of a made certificate.
struct CertOptions {
  std::chrono::seconds not_before{-60};
  std::chrono::seconds not_after{3600};
  std::string alt_names = "IP:127.0.0.1,DNS:localhost";
};

// A self-signed authority certificate with the given validity and names: an expired one, or one
// that names only another host.
Pem MakeSelfSignedWith(const CertOptions& options);

}  // namespace keldra::testing
