/*
 * Decides whether an HTTP request may use the local password reset, and keeps the secret that
 * decision rests on. One function draws the secret and stores it in the data directory, another
 * reads it back so that it can be sent in a header. The caller check combines the peer address,
 * the marker header, the absence of proxy headers and the secret; one failed test refuses the
 * request.
 */
#include "auth/handlers/local_reset.h"
#include "lib/base/atomic_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/base/strings.h"
#include "lib/crypto/compare.h"
#include "lib/crypto/random.h"
#include "lib/crypto/sha256.h"

namespace keldra::auth::handlers {

namespace {

// Headers a proxy adds; their presence means the loopback peer is relaying someone else.
constexpr std::array<std::string_view, 5> kForwardingHeaders = {
    "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto", "Forwarded", "X-Real-IP"};

constexpr std::size_t kSecretBytes = 32;

// Reads errno, so it must run right after the failed call, before another call can overwrite it.
std::unexpected<Error> SysError(std::string_view what, const std::string& path) {
  return Failf("{} {}: {}", what, path, std::strerror(errno));
}

// The host part of "host", "host:port", "[v6]" or "[v6]:port".
std::string_view HostOf(std::string_view address) {
  if (address.starts_with('[')) {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return address;
    std::string_view rest = address.substr(close + 1);
    // Anything after the bracket other than a port leaves the address unparsable.
    if (!rest.empty() && !rest.starts_with(':')) return address;
    return address.substr(1, close - 1);
  }
  std::size_t colon = address.find(':');
  if (colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos) {
    return address.substr(0, colon);
  }
  return address;
}

}  // namespace

bool IsLoopback(std::string_view address) {
  // inet_pton needs a terminated string, which a string_view does not promise. It parses numeric
  // addresses only, so "localhost" yields false.
  std::string host(HostOf(address));
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  static const in6_addr kLoopback = IN6ADDR_LOOPBACK_INIT;
  if (std::memcmp(&v6, &kLoopback, sizeof(v6)) == 0) return true;
  const std::uint8_t* b = v6.s6_addr;
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, kMappedPrefix, sizeof(kMappedPrefix)) == 0 && b[12] == 127;
}

bool IsLocalResetCaller(const http::Request& req, std::string_view secret) {
  if (!IsLoopback(req.remote_ip)) return false;
  if (req.headers.Get(kLocalHeader) != "1") return false;
  for (std::string_view name : kForwardingHeaders) {
    if (req.headers.Has(name)) return false;
  }
  // The header must appear exactly once; the size test also guards presented[0].
  const std::vector<std::string_view> presented = req.headers.Values(kLocalSecretHeader);
  // An empty secret means the server could not write one; nothing matches it.
  return !secret.empty() && presented.size() == 1 &&
         crypto::ConstantTimeEqual(presented[0], secret);
}

Result<std::string> WriteLocalResetSecret(const std::string& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return Failf("create {}: {}", data_dir, ec.message());

  auto bytes = crypto::RandomBytes(crypto::SystemRandom, kSecretBytes);
  if (!bytes) return Fail(Wrap("draw local reset secret", bytes.error()));
  std::string secret =
      crypto::HexLower(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());

  const std::string path = (std::filesystem::path(data_dir) / kLocalResetSecretFile).string();
  // The file ends in a newline that the returned secret lacks; ReadLocalResetSecret trims it, so
  // both sides hold the same 64 hex digits.
  if (auto st = WriteFileAtomic(path, secret + "\n", 0600); !st) return Fail(st.error());
  return secret;
}

Result<std::string> ReadLocalResetSecret(const std::string& data_dir) {
  const std::string path = (std::filesystem::path(data_dir) / kLocalResetSecretFile).string();
  std::ifstream in(path);
  if (!in) return SysError("open", path);
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string secret(strings::Trim(buf.str()));
  // An empty or blank file is an error here, so a caller does not go on to send an empty secret.
  if (secret.empty()) return Failf("{} is empty", path);
  return secret;
}

}  // namespace keldra::auth::handlers
