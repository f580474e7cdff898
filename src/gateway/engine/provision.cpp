// The materializer's provisioning helpers: the certificate store kept in step with the chosen
// authority, Traefik's health through its ping entry point, and the log view.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "gateway/engine/materializer.h"
#include "lib/base/atomic_file.h"
#include "lib/base/strings.h"
#include "lib/httpclient/httpclient.h"

namespace keldra::gateway::engine {

namespace fs = std::filesystem;

namespace {

constexpr auto kPingTimeout = std::chrono::seconds(2);
constexpr int kDefaultLogLines = 300;
constexpr int kMaxLogLines = 2000;

}  // namespace

void Materializer::SetACMEReplica(ACMEReplica* replica) {
  std::lock_guard lock(mu_);
  acme_ = replica;
}

void Materializer::ResetACMEStateIfCAChanged(const deploy::GatewayProvision& prov) {
  if (!prov.acme_enabled) return;
  ACMEReplica* replica = nullptr;
  {
    std::lock_guard lock(mu_);
    replica = acme_;
  }
  // Before the marker check, so that a store carried over from the previous gateway node is
  // judged like one issued here.
  if (replica != nullptr) (void)replica->RestoreIfMissing();

  const std::string_view wanted = prov.acme_staging ? kACMEStaging : kACMEProduction;
  const std::string_view other = prov.acme_staging ? kACMEProduction : kACMEStaging;
  const fs::path dir = fs::path(deps_.DataDir) / "traefik" / "acme";
  const fs::path marker = dir / ".ca";
  std::ifstream in(marker, std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    // Trimmed in place: a view of the stream's temporary copy would be gone before the reads.
    const std::string content = text.str();
    const std::string_view current = strings::Trim(content);
    if (current == wanted) return;
    // Certificates of the other authority would be served as they are (staging ones are not
    // trusted by browsers); without them Traefik asks the chosen authority afresh. A marker we
    // cannot read as either authority proves nothing about the store, which then stays.
    std::error_code ec;
    if (current == other && fs::remove(dir / "acme.json", ec) && !ec) {
      deps_.Logger.Info("gateway: ACME CA changed — reset acme.json",
                        {{"from", std::string(current)}, {"to", std::string(wanted)}});
    }
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  (void)WriteFileAtomic(marker.string(), std::string(wanted) + "\n", 0600);
}

bool Materializer::PingTraefik(const Context& ctx) const {
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPingTimeout);
  if (auto left = ctx.Remaining()) {
    timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
  }
  if (timeout <= std::chrono::milliseconds(0)) return false;
  // The proxy is a sibling on the compose network: a proxy of the environment would not reach it.
  auto answer = httpclient::Do({.url = deps_.PingURL,
                                .timeout = timeout,
                                .use_env_proxy = false,
                                .max_body = 4096,
                                .aborted = [&ctx] { return ctx.Done(); }});
  return answer && answer->status == 200;
}

Result<std::string> Materializer::Logs(const Context& ctx, int lines) const {
  const MaterializerStatus st = Status();
  if (!st.IsGatewayNode) {
    return Failf(
        "this node is not the gateway — open the gateway node's dashboard for Traefik logs");
  }
  if (st.Mode != kGatewayManaged) {
    return Failf("external mode: Traefik is operated outside keldra; check its own logs");
  }
  if (lines < 1 || lines > kMaxLogLines) lines = kDefaultLogLines;
  if (!deps_.DockerLogs) return Failf("docker log access is not available on this node");
  std::string project(strings::Trim(deps_.Project));
  if (project.empty()) project = "keldra";
  return deps_.DockerLogs(ctx, project, lines);
}

}  // namespace keldra::gateway::engine
