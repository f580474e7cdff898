#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/http/request.h"

namespace keldra::auth::handlers {

// The emergency password reset is accepted only from a process on this machine that can read the
// server's data directory: a request from loopback alone could be a reverse proxy on the same
// host relaying someone from outside.
inline constexpr std::string_view kLocalHeader = "X-Keldra-Local";
inline constexpr std::string_view kLocalSecretHeader = "X-Keldra-Local-Secret";
inline constexpr std::string_view kLocalResetSecretFile = "local-reset.token";

// Draws a new secret for this run of the server and writes it, readable by its owner only, to
// kLocalResetSecretFile in data_dir (created when missing). Returns the secret.
Result<std::string> WriteLocalResetSecret(const std::string& data_dir);

// The secret the running server wrote into data_dir.
Result<std::string> ReadLocalResetSecret(const std::string& data_dir);

// 127.0.0.0/8, its IPv4-mapped IPv6 form, or ::1. The address may carry brackets and a port.
bool IsLoopback(std::string_view address);

// True when the request comes straight from this machine (the connection's peer, never a
// forwarded address), carries X-Keldra-Local: 1 and the secret, and passed no proxy on the way.
bool IsLocalResetCaller(const http::Request& req, std::string_view secret);

}  // namespace keldra::auth::handlers
