#include "gateway/engine/errors.h"
#include "gateway/engine/service.h"
#include "lib/base/strings.h"

// The service's read-only checks: the upstream candidates, one upstream, and whether the
// internet reaches the gateway ports.
namespace keldra::gateway::engine {

Result<std::vector<Target>> Service::Targets(const Context& ctx) const {
  if (deps_.Targets == nullptr) return std::vector<Target>{};
  return deps_.Targets->Targets(ctx);
}

Result<TargetCheck> Service::CheckTarget(const Context& ctx, std::string_view host,
                                         const std::string& host_mac, std::int64_t port) const {
  std::string h(strings::Trim(host));
  if (h.empty() || port < 1 || port > 65535) return Invalidf("host and port are required");
  // The check dials what the proxy would dial from this node.
  if (deps_.Mat != nullptr) h = deps_.Mat->EffectiveTargetHost(ctx, h, host_mac);
  return ProbeTarget(ctx, h, static_cast<int>(port), deps_.TrustedRootsFile);
}

Result<PublicCheckResult> Service::CheckPublic(const Context& ctx, std::string_view target) const {
  Config cfg;
  if (deps_.Config != nullptr) {
    auto loaded = LoadConfig(ctx, *deps_.Config);
    if (!loaded) return Fail(loaded.error());
    cfg = std::move(*loaded);
  }
  const std::vector<int> ports{cfg.HTTPPort == 0 ? 80 : static_cast<int>(cfg.HTTPPort),
                               cfg.HTTPSPort == 0 ? 443 : static_cast<int>(cfg.HTTPSPort)};
  return PublicCheck(ctx, deps_.PublicCheck, target, ports);
}

}  // namespace keldra::gateway::engine
