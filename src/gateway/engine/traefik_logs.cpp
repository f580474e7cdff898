/*
 * Fetches the last lines of the log of a compose project's traefik container through the local
 * Docker client. All the calls run inside one WithDocker callback and use its bounded context:
 * list the containers, pick one by its compose labels, read its log, then decode that if needed.
 */
#include "gateway/engine/traefik_logs.h"

namespace keldra::gateway::engine {

Result<std::string> TraefikContainerLogs(const Context& ctx, const DockerDaemon& daemon,
                                         std::string_view project, int lines) {
  return WithDocker(
      ctx, daemon, kDockerTimeout,
      [&](dockerclient::Client& client, const Context& bounded) -> Result<std::string> {
        auto listed = client.ListContainers(bounded, true, false);
        if (!listed) return Fail(listed.error());
        const dockerclient::ContainerSummary* found = nullptr;
        for (const auto& c : *listed) {
          auto label = [&c](const char* key) {
            auto it = c.Labels.find(key);
            return it == c.Labels.end() ? std::string_view() : std::string_view(it->second);
          };
          if (label("com.docker.compose.project") == project &&
              label("com.docker.compose.service") == "traefik") {
            // Points into listed, which therefore has to outlive the later uses of found.
            found = &c;
            break;
          }
        }
        if (found == nullptr) {
          return Failf("no traefik container of the compose project {} is running here",
                       std::string(project));
        }
        auto raw = client.ContainerLogs(bounded, found->ID,
                                        {.Timestamps = false, .Tail = std::to_string(lines)});
        if (!raw) return Fail(raw.error());
        auto inspected = client.InspectContainer(bounded, found->ID);
        // With a TTY the log is plain text and is returned as it came. Otherwise Docker
        // interleaves stdout and stderr in frames with binary headers, which Demultiplex has to
        // strip. A failed inspection is not fatal: the log is then treated as framed.
        if (inspected && inspected->Tty) return std::move(*raw);
        std::string out;
        if (auto st = dockerclient::Demultiplex(*raw, out); !st) return Fail(st.error());
        return out;
      });
}

}  // namespace keldra::gateway::engine
