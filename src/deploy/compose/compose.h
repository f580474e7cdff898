#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "deploy/compose/traefik_options.h"
#include "deploy/state/desired_state.h"

// The stack's one compose file ("docker-compose.yml" in the stack directory), rendered from the
// desired state: the application, the managed database, the gateway's Traefik, the NetBird
// agent and the deployment controller. The file is never edited by hand; the controller renders
// it on every pass and compares bytes, so the rendering is a pure function of its input.
//
// Values taken from the desired state are written as double-quoted YAML scalars (with "$"
// doubled where Compose would otherwise interpolate them), so that no value can end its line
// and add keys or services; the requests check them before they are stored as well.
namespace keldra::deploy {

// The image the stack runs when neither the desired state nor KELDRA_IMAGE names one: a
// setting of the build (empty makes Compose refuse the file until KELDRA_IMAGE is set).
std::string_view DefaultImage();

// Where the application's settings file lives in its container: in the data directory.
inline constexpr std::string_view kStackEnvFile = "/app/data/.env";
// Where the controller finds the stack directory before the stack's .env names its host path.
inline constexpr std::string_view kControllerStackDir = "/app/stack";

// The host ports the stack publishes the server on unless its .env names others (KELDRA_PORT,
// KELDRA_RAFT_PORT), and the port the server listens on inside its container.
inline constexpr std::string_view kDefaultPublishedPort = "8080";
inline constexpr std::string_view kDefaultRaftPort = "7000";
inline constexpr std::string_view kContainerHTTPPort = "9090";

// The Traefik image unless the stack's KELDRA_TRAEFIK_IMAGE names another.
inline constexpr std::string_view kDefaultTraefikImage = "traefik:v3.7";
inline constexpr std::string_view kManagedPostgresImage = "postgres:16-alpine";
// Docker's name of the host machine when mapped to "host-gateway".
inline constexpr std::string_view kHostAlias = "host.docker.internal";
inline constexpr std::string_view kLetsEncryptStaging =
    "https://acme-staging-v02.api.letsencrypt.org/directory";

// `traefik_image` is what the stack's .env names in KELDRA_TRAEFIK_IMAGE (empty: nothing, and
// the file's default runs): Traefik is given only the options that image's version accepts.
std::string BuildComposeContent(const DesiredState& state, std::string_view traefik_image = {});
// As BuildComposeContent with another default image (the build's setting otherwise).
std::string BuildComposeContentWithDefault(const DesiredState& state,
                                           std::string_view default_image,
                                           std::string_view traefik_image = {});

// The `traefik` service alone, as shown to the administrator.
std::string RenderTraefikService(const GatewayProvision& gateway,
                                 std::string_view traefik_image = {});
// The flags that harden one entry point, as far as the Traefik accepts them: the alias-headers
// strategy and the seven encoded-character switches of the encoded-path policy.
std::vector<std::string> TraefikEntrypointHardeningFlags(std::string_view entry_point,
                                                         const GatewayProvision& gateway,
                                                         const TraefikAccepts& accepts);

// `value` as a double-quoted YAML scalar: quotes, backslashes and control characters escaped.
std::string QuoteYAML(std::string_view value);
// Every "$" doubled, so that Compose's interpolation leaves the value as it is.
std::string EscapeDollars(std::string_view value);

}  // namespace keldra::deploy
