#pragma once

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

}  // namespace keldra::testing
