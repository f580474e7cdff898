/*
 * Builds the list of places that publish releases, fetches and ranks their releases, and reads the
 * version label of a container image from its registry. defaultSources puts the mirror before
 * GitHub; listReleases then queries one source, and newestForChannel picks from the list it
 * returns. The image lookup is a separate path: imageTagVersion drives a registryClient through
 * manifest, optional index and configuration blob. Both paths build their requests with Get, so
 * they share one timeout and stop when the context is done.
 */
#include "platform/update/sources.h"

#include <nlohmann/json.hpp>

#include "lib/base/strings.h"
#include "lib/record/lenient.h"
#include "platform/update/versions.h"

namespace keldra::platform::update {

namespace {

// Every request made here starts from this one. The callback holds its own copy of the context, so
// it does not depend on the caller's reference. The timeout counts per request, so an image lookup
// of several requests can take longer than 15 seconds.
httpclient::Request Get(const Context& ctx, std::string url) {
  httpclient::Request req{.url = std::move(url), .timeout = kGeneralTimeout};
  req.aborted = [ctx] { return ctx.Done(); };
  return req;
}

}  // namespace

// Leaves the request unchanged when there is no token or host, which is the case for a GitHub
// source, or when the URL cannot be parsed. The whole host and port must match, ignoring case: a
// longer name that merely begins with the mirror's host gets no token.
void releaseSource::authorize(httpclient::Request& request) const {
  if (token.empty() || host.empty()) return;
  auto url = httpclient::ParseURL(request.url);
  if (!url || strings::ToLower(url->HostPort()) != strings::ToLower(host)) return;
  request.headers.emplace_back("Authorization", "token " + token);
}

// Surrounding blanks and slashes are dropped, so " /Acme/Keldra/ " becomes "Acme/Keldra". The
// addresses keep that case, but the image becomes "ghcr.io/acme/keldra", because image references
// must have lowercase repository names.
releaseSource githubSource(std::string_view repo, const SourceSettings& settings) {
  repo = strings::Trim(repo);
  while (repo.starts_with('/')) repo.remove_prefix(1);
  while (repo.ends_with('/')) repo.remove_suffix(1);
  // The empty name marks "no source"; defaultSources tests for it before adding GitHub.
  if (repo.empty()) return {};
  const std::string r(repo);
  return releaseSource{
      .name = "github",
      .releases = settings.api_url + "/repos/" + r + "/releases?per_page=30",
      .image = settings.registry_host + "/" + strings::ToLower(r),
      .web = settings.web_url + "/" + r,
      .raw = settings.raw_url + "/" + r + "/main",
  };
}

// Takes the URL apart by hand and rebuilds each address from scheme, host and the two path parts.
// User information, query and fragment never reach the result. Whatever does not fit gives
// nothing, with no reason reported, so a mistyped mirror looks the same to the caller as one
// switched off.
std::optional<releaseSource> mirrorSource(std::string_view text, std::string_view token) {
  std::string_view url = strings::Trim(text);
  const std::string lower = strings::ToLower(url);
  if (url.empty() || lower == "off" || lower == "none") return std::nullopt;
  while (url.ends_with('/')) url.remove_suffix(1);
  // Trailing slashes have to go first, or "keldra.git/" would keep its ".git" and name a different
  // repository.
  if (url.ends_with(".git")) url.remove_suffix(4);
  // Read here without the HTTP client: building the sources at start must not load it.
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = strings::ToLower(url.substr(0, sep));
  if (scheme != "https" && scheme != "http") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  // Without a path, path_start is npos and the authority is all of the rest; the path is then
  // empty and the check for two parts refuses it.
  const auto path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  // Drops "user:password@" up to the last '@', so credentials in the setting do not end up in the
  // source's name or addresses.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // A leading ':' means a port without a host.
  if (authority.empty() || authority.starts_with(':')) return std::nullopt;
  for (char c : authority) {
    if (strings::IsSpace(c)) return std::nullopt;
  }
  std::string_view path =
      path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  const std::vector<std::string_view> parts = strings::Split(path, "/");
  // Exactly owner and repository are accepted. "a/b/c" gives three parts and is refused, so a
  // forge served below a path prefix cannot be used.
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) return std::nullopt;
  const std::string repo = std::string(parts[0]) + "/" + std::string(parts[1]);
  const std::string host(authority);
  const std::string origin = scheme + "://" + host;
  // The host keeps its port and its case, as in "Forge.LAN:3000"; authorize compares it without
  // regard to case. Only the image reference is lowered as a whole.
  return releaseSource{
      .name = host,
      .releases = origin + "/api/v1/repos/" + repo + "/releases?limit=30",
      .image = strings::ToLower(host) + "/" + strings::ToLower(repo),
      .web = origin + "/" + repo,
      .raw = origin + "/api/v1/repos/" + repo + "/raw/main",
      .host = host,
      .token = std::string(strings::Trim(token)),
  };
}

// The order is the order of preference. The mirror's token is passed to mirrorSource alone, so the
// GitHub source never holds it. With the mirror off and a blank repository the list is empty.
std::vector<releaseSource> defaultSources(std::string_view repo, const SourceSettings& settings) {
  std::vector<releaseSource> sources;
  if (auto mirror = mirrorSource(settings.mirror.value_or(kDefaultMirror), settings.token)) {
    sources.push_back(std::move(*mirror));
  }
  if (releaseSource gh = githubSource(repo, settings); !gh.name.empty()) {
    sources.push_back(std::move(gh));
  }
  return sources;
}

Result<std::vector<ghRelease>> listReleases(const Context& ctx, const releaseSource& source) {
  // Checked before the request is built, so neither the query nor the token leaves over an
  // untrusted transport.
  if (!TrustedTransport(source.releases)) {
    return Failf("{} releases: refusing a listing that is not served over https", source.name);
  }
  httpclient::Request req = Get(ctx, source.releases);
  req.headers.emplace_back("Accept", "application/json");
  req.max_body = kMaxListingBytes;
  source.authorize(req);
  auto answer = httpclient::Do(req);
  // The source's name leads: with a mirror before GitHub, the administrator must see which of
  // them could not be reached.
  if (!answer) return Fail(Wrap(source.name + " releases", answer.error()));
  if (answer->status != 200) {
    return Failf("{} releases API returned {}", source.name, answer->status_text);
  }
  // Parsing without exceptions gives a discarded value for broken JSON. That is not an array
  // either, so an HTML page and a JSON object end in the same error.
  const nlohmann::json list = nlohmann::json::parse(answer->body, nullptr, false);
  if (!list.is_array()) {
    return Failf("{} releases: the answer is not a JSON list of releases", source.name);
  }
  std::vector<ghRelease> releases;
  for (const nlohmann::json& item : list) {
    // Elements that are not objects are skipped instead of failing the whole page.
    if (item.is_object()) releases.push_back(record::FromLenient<ghRelease>(item));
  }
  return releases;
}

// Keeps one candidate while walking the list once. For "nightly", "v1.2.0", "v1.10.0" the
// candidate starts as "nightly", gives way to the first real version, then to 1.10.0 because it is
// newer.
std::optional<ghRelease> newestRelease(const std::vector<ghRelease>& releases) {
  const ghRelease* pick = nullptr;
  for (const ghRelease& r : releases) {
    if (r.draft) continue;
    if (pick == nullptr) {
      // The first non-draft release is taken even without a version, so that a list with no
      // versions still gives an answer.
      pick = &r;
      continue;
    }
    if (!parseSemver(r.tag_name).ok) continue;
    // An unversioned candidate loses to any version. Otherwise the new one must be strictly newer,
    // which keeps the earlier of two equals.
    if (!parseSemver(pick->tag_name).ok || newerAvailable(pick->tag_name, r.tag_name)) pick = &r;
  }
  if (pick == nullptr) return std::nullopt;
  return *pick;
}

std::optional<ghRelease> newestForChannel(std::vector<ghRelease> releases,
                                          std::string_view channel) {
  // Any channel other than exactly "beta" skips pre-releases, so an unknown channel name behaves
  // like "stable". The list is taken by value because it is thinned out here.
  std::erase_if(releases,
                [&](const ghRelease& r) { return r.draft || (channel != "beta" && r.prerelease); });
  return newestRelease(releases);
}

// Registry conversations: one per image lookup, its token forgotten with it.
namespace {

// 4 MiB for a manifest or configuration blob.
constexpr std::size_t kMaxRegistryBody = 4u << 20;
// 1 MiB for the answer of the token service.
constexpr std::size_t kMaxTokenBody = 1u << 20;
// Asks for indexes as well as single-image manifests, in the OCI and the Docker form;
// imageTagVersion handles either kind.
constexpr const char* kManifestTypes =
    "application/vnd.oci.image.index.v1+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.docker.distribution.manifest.v2+json";

// Holds the context by reference, so it must not outlive the call that made it. The base ends with
// the repository, and paths such as "/manifests/beta" are appended to it.
struct registryClient {
  const Context& ctx;
  std::string base;
  std::string ca_file;
  // Empty until a challenge has been answered, then sent with each later request of the same
  // client.
  std::string token;

  httpclient::Request Request(std::string url, std::size_t max_body) const {
    httpclient::Request req = Get(ctx, std::move(url));
    req.max_body = max_body;
    req.ca_file = ca_file;
    return req;
  }

  // Answers a WWW-Authenticate challenge by fetching a bearer token and keeping it in `token`. A
  // challenge with realm R, service S and scope P leads to a request for R?service=S&scope=P.
  // Parameter names are matched in any case, and quotes around values are removed.
  Status authorize(std::string_view challenge) {
    challenge = strings::Trim(challenge);
    const auto space = challenge.find(' ');
    // "Bearer" with nothing after it would pass the first test; the second one stops it, since
    // there are no parameters to split off.
    if (strings::ToLower(challenge.substr(0, space)) != "bearer" ||
        space == std::string_view::npos) {
      return Failf("unsupported registry auth \"{}\"", challenge);
    }
    std::string realm, service, scope;
    bool has_realm = false;
    for (std::string_view param : strings::Split(challenge.substr(space + 1), ",")) {
      param = strings::Trim(param);
      const auto eq = param.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string key = strings::ToLower(strings::Trim(param.substr(0, eq)));
      std::string_view value = strings::Trim(param.substr(eq + 1));
      while (value.starts_with('"')) value.remove_prefix(1);
      while (value.ends_with('"')) value.remove_suffix(1);
      if (key == "realm") {
        realm = std::string(value);
        has_realm = true;
      } else if (key == "service") {
        service = std::string(value);
      } else if (key == "scope") {
        scope = std::string(value);
      }
    }
    if (!has_realm) return Failf("registry challenge without a realm");
    // The realm is an address chosen by the registry's answer, so it must pass the same transport
    // check as a release listing before it is contacted.
    if (!TrustedTransport(realm)) return Failf("registry token realm is not served over https");
    auto answer =
        httpclient::Do(Request(realm + "?service=" + service + "&scope=" + scope, kMaxTokenBody));
    if (!answer) return Fail(answer.error());
    const nlohmann::json j = nlohmann::json::parse(answer->body, nullptr, false);
    if (!j.is_object()) return Failf("registry token answer is not JSON");
    // Gives an empty string for a missing member or one that is not a string, so both count as no
    // token below.
    auto text = [&](const char* k) {
      auto it = j.find(k);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    token = text("token");
    // Token services answer with either name; "token" wins when both are filled.
    if (token.empty()) token = text("access_token");
    if (token.empty()) return Failf("registry gave no token");
    return Ok();
  }

  // Returns the body and its content type. The first 401 of a call is answered through authorize
  // and the request repeated with the token; a second 401 falls through to the status error, so
  // the loop runs at most twice. The count is per call, so a later request may be challenged anew.
  Result<std::pair<std::string, std::string>> get(std::string_view path, std::string_view accept) {
    bool answered = false;
    for (;;) {
      httpclient::Request req = Request(base + std::string(path), kMaxRegistryBody);
      if (!accept.empty()) req.headers.emplace_back("Accept", std::string(accept));
      if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
      auto answer = httpclient::Do(req);
      if (!answer) return Fail(answer.error());
      if (answer->status == 401 && !answered) {
        answered = true;
        if (auto st = authorize(answer->Header("WWW-Authenticate")); !st) return Fail(st.error());
        continue;
      }
      if (answer->status != 200) return Failf("registry {}: {}", path, answer->status_text);
      return std::pair{std::move(answer->body), std::string(answer->Header("Content-Type"))};
    }
  }
};

}  // namespace

// Walks from tag to manifest, through an index if there is one, then to the configuration blob
// that holds the labels. An image without the label is a success with an empty string; a failed
// request or an unusable document is an error.
Result<std::string> imageTagVersion(const Context& ctx, std::string_view image,
                                    std::string_view tag, const std::string& ca_file) {
  const auto slash = image.find('/');
  // The first slash divides registry and repository, and both sides must be non-empty.
  // "ghcr.io/acme/keldra" is asked below /v2/acme/keldra on ghcr.io.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == image.size()) {
    return Failf("not an image reference: \"{}\"", image);
  }
  registryClient client{.ctx = ctx,
                        .base = "https://" + std::string(image.substr(0, slash)) + "/v2/" +
                                std::string(image.substr(slash + 1)),
                        .ca_file = ca_file};
  auto first = client.get("/manifests/" + std::string(tag), kManifestTypes);
  if (!first) return Fail(first.error());
  std::string manifest = std::move(first->first);
  // Refers to the second half of the pair, which the move of the body above leaves untouched.
  const std::string& type = first->second;
  // Some registries answer an index as plain JSON: its own media type and its list tell.
  const nlohmann::json first_body = nlohmann::json::parse(manifest, nullptr, false);
  // The "config" test keeps a single-image manifest from being taken for an index.
  const bool plain_index =
      first_body.is_object() && first_body.contains("manifests") && !first_body.contains("config");
  if (strings::Contains(type, "index") || strings::Contains(type, "manifest.list") || plain_index) {
    const nlohmann::json& index = first_body;
    // Reached when the content type announces an index but the body is not a JSON object.
    if (!index.is_object()) return Failf("image index is not JSON");
    std::string digest;
    for (const nlohmann::json& m : index.value("manifests", nlohmann::json::array())) {
      if (!m.is_object() || !m.contains("platform") || !m["platform"].is_object()) continue;
      const nlohmann::json& p = m["platform"];
      // The first linux/amd64 entry wins; entries for other platforms are passed over.
      if (p.value("os", "") == "linux" && p.value("architecture", "") == "amd64") {
        digest = m.value("digest", "");
        break;
      }
    }
    if (digest.empty()) return Failf("{}:{} has no linux/amd64 image", image, tag);
    // A digest takes the place of the tag in the same path, and the answer replaces the index as
    // the manifest.
    auto second = client.get("/manifests/" + digest, kManifestTypes);
    if (!second) return Fail(second.error());
    manifest = std::move(second->first);
  }
  // Parsed again because the text may now be the platform's manifest. If that were another index,
  // it would have no "config" and end in the error below.
  const nlohmann::json m = nlohmann::json::parse(manifest, nullptr, false);
  std::string config_digest;
  if (m.is_object() && m.contains("config") && m["config"].is_object()) {
    config_digest = m["config"].value("digest", "");
  }
  if (config_digest.empty()) return Failf("image manifest without a config");
  // The empty accept text means that no Accept header is sent for the blob.
  auto blob = client.get("/blobs/" + config_digest, "");
  if (!blob) return Fail(blob.error());
  const nlohmann::json b = nlohmann::json::parse(blob->first, nullptr, false);
  if (!b.is_object()) return Failf("image configuration is not JSON");
  const auto cfg = b.find("config");
  // From here on anything missing means "no version label", not a failure.
  if (cfg == b.end() || !cfg->is_object()) return std::string();
  const auto labels = cfg->find("Labels");
  if (labels == cfg->end() || !labels->is_object()) return std::string();
  const auto v = labels->find("org.opencontainers.image.version");
  if (v == labels->end() || !v->is_string()) return std::string();
  return std::string(strings::Trim(v->get<std::string>()));
}

}  // namespace keldra::platform::update
