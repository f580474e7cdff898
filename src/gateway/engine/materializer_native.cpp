#include "gateway/engine/materializer.h"
#include "gateway/engine/native_provisioner.h"

namespace keldra::gateway::engine {

// Outside a container the proxy is a systemd service of this host: kept in line with the
// configuration on the managed gateway node, and removed everywhere else, so that a gateway that
// moves away leaves no proxy behind holding the ports.
void Materializer::ProvisionNative(const Context& ctx, const Config& cfg, bool managed,
                                   MaterializerStatus& st) {
  if (!managed) {
    if (auto st_disable = deps_.Native->Disable(ctx); !st_disable) {
      st.LastError = "traefik (systemd) disable: " + st_disable.error().Message();
    }
    return;
  }
  auto started = deps_.Native->Reconcile(ctx, ProvisionFor(stream_routes_, cfg));
  if (!started) {
    st.LastError = "traefik (systemd): " + started.error().Message();
    return;
  }
  if (*started) deps_.Logger.Info("gateway: (re)started native traefik service");
}

}  // namespace keldra::gateway::engine
