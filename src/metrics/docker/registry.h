#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "metrics/docker/imageref.h"

// A small client of the registry HTTP API (the OCI distribution interface): anonymous pull
// tokens, tag listings and the configuration of a remote image.
namespace keldra::metrics::docker {

struct RegistryOptions {
  // Where references without a registry part are looked up.
  std::string hub = std::string(kDefaultHubRegistry);
  // Trusted authorities (PEM file) instead of the system's; empty: the system's.
  std::string ca_file;
  // Each request at most this long (and never past the caller's deadline).
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
};

inline constexpr std::size_t kMaxRegistryBody = 8 << 20;
inline constexpr std::size_t kMaxTokenBody = 1 << 20;
inline constexpr int kMaxTagPages = 25;

class RegistryClient {
 public:
  explicit RegistryClient(RegistryOptions options) : options_(std::move(options)) {}

  // Every tag of the reference's repository, page by page; what was read before a failure.
  std::vector<std::string> ListRepoTags(const Context& ctx, std::string_view ref) const;
  // The version of the image the registry holds under the reference; empty when unknown.
  std::string RemoteImageVersion(const Context& ctx, std::string_view ref) const;

  const RegistryOptions& Options() const { return options_; }

 private:
  struct Answer {
    int status = 0;
    std::string body;
    std::string link;
    std::string authenticate;
    std::string location;
  };
  std::optional<Answer> Get(const Context& ctx, const std::string& url, std::string_view accept,
                            const std::string& token, std::size_t max_body) const;
  // An anonymous pull token, or "" when the registry asks for none or refuses one.
  std::string Token(const Context& ctx, const std::string& registry,
                    const std::string& repository) const;
  // A 200 answer's body, following one redirect to another https address without the token
  // (registries hand blobs out from elsewhere).
  std::optional<std::string> Fetch(const Context& ctx, const std::string& url,
                                   std::string_view accept, const std::string& token) const;

  RegistryOptions options_;
};

// The repository's tags, version tags newest first, then the others in byte order.
std::vector<std::string> ListImageTags(const Context& ctx, std::string_view ref,
                                       const RegistryOptions& options);

}  // namespace keldra::metrics::docker
