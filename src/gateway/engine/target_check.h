#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"

// Whether this node reaches an upstream, and whether it speaks TLS with a trusted certificate.
namespace keldra::gateway::engine {

struct TargetCheck {
  std::string Checked;
  bool Reachable = false;
  std::string Error;
  bool TLS = false;
  std::string CertSubject;
  bool CertTrusted = false;
};
nlohmann::ordered_json ToJson(const TargetCheck& c);

// host:port, the host in brackets when it holds a colon.
std::string JoinHostPort(const std::string& host, int port);

// Dials host:port (3 s), then tries a TLS handshake that accepts any certificate (3 s) and
// verifies the presented one against the system's roots. Only addresses this node may be sent
// to are dialled: link-local and cloud metadata addresses are refused, even behind a name.
// Failures are told coarsely ("connection refused", "timed out", ...), so that the check does
// not describe the network it cannot reach. roots_file: a PEM bundle in place of the system's
// roots (tests).
TargetCheck ProbeTarget(const Context& ctx, const std::string& host, int port,
                        const std::string& roots_file = {});

}  // namespace keldra::gateway::engine
