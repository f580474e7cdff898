/*
 * Talks to an image registry over https to list a repository's tags and to find the version of a
 * remote image. Both lookups parse the reference, obtain one anonymous token and reuse it for the
 * registry requests that follow. Requests go through Get, which applies the deadline, size limit
 * and address filter; Fetch adds a single redirect and insists on status 200. Failures are not
 * reported as errors: they shorten the tag list or leave the version empty. The client keeps
 * nothing between calls except its options.
 */
#include "metrics/docker/registry.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "lib/base/strings.h"
#include "lib/httpclient/httpclient.h"

namespace keldra::metrics::docker {

namespace {

// Lists both multi-platform indexes and single-image manifests, because a tag may name either;
// RemoteImageVersion tells them apart afterwards.
constexpr std::string_view kManifestAccept =
    "application/vnd.docker.distribution.manifest.list.v2+json,"
    "application/vnd.oci.image.index.v1+json,"
    "application/vnd.docker.distribution.manifest.v2+json,"
    "application/vnd.oci.image.manifest.v1+json";

// Escapes bytes, not characters, for use in a query: "repository:acme/web:pull" becomes
// "repository%3Aacme%2Fweb%3Apull". The loop variable is unsigned because std::isalnum is
// undefined for negative values and the shift below needs an index from 0 to 15.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The host (with port) of an https URL; empty for anything else.
std::string HTTPSHost(std::string_view url) {
  // Callers use the empty result as the test for "not https", so the comparison is strict: an
  // upper-case scheme or a relative address also gives an empty host.
  if (!url.starts_with("https://")) return {};
  std::string_view rest = url.substr(8);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

std::string Base(const ImageRef& r) { return "https://" + r.registry + "/v2/" + r.repository; }

}  // namespace

// Returns nullopt when the context has ended or no response was obtained. A response with any
// status is an Answer, so callers must check the status themselves; Token depends on seeing the
// 401.
std::optional<RegistryClient::Answer> RegistryClient::Get(const Context& ctx,
                                                          const std::string& url,
                                                          std::string_view accept,
                                                          const std::string& token,
                                                          std::size_t max_body) const {
  if (!ctx.Err()) return std::nullopt;
  // The registry comes from an image reference someone typed, and the token realm from the
  // registry's answer: neither may lead to the instance's metadata service.
  httpclient::Request req{.url = url,
                          .max_body = max_body,
                          .ca_file = options_.ca_file,
                          .allow_address = httpclient::NotLinkLocalOrMetadata};
  req.timeout = options_.timeout;
  if (auto left = ctx.Remaining()) {
    // Rounding up and the floor of 1 ms keep a nearly spent deadline from becoming a zero or
    // negative timeout. With 0.3 ms left the request gets 1 ms; with 60 s left the configured
    // timeout still applies.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left);
    req.timeout = std::max(std::chrono::milliseconds(1), std::min(req.timeout, ms));
  }
  if (!accept.empty()) req.headers.emplace_back("Accept", std::string(accept));
  // Lets a cancellation end a request already under way. The context is captured by reference,
  // which holds because the request does not outlive this call.
  req.aborted = [&ctx] { return !ctx.Err(); };
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  auto resp = httpclient::Do(req);
  if (!resp) return std::nullopt;
  return Answer{.status = resp->status,
                .body = std::move(resp->body),
                .link = std::string(resp->Header("Link")),
                .authenticate = std::string(resp->Header("Www-Authenticate")),
                .location = std::string(resp->Header("Location"))};
}

// Probes the registry's root, reads the challenge from the 401 answer, then asks the named realm
// for a pull token limited to this repository. An empty result covers both "no token needed" and
// "none obtained"; callers go on without an Authorization header, and the registry decides.
std::string RegistryClient::Token(const Context& ctx, const std::string& registry,
                                  const std::string& repository) const {
  auto probe = Get(ctx, "https://" + registry + "/v2/", "", "", kMaxTokenBody);
  if (!probe || probe->status != 401 || !probe->authenticate.starts_with("Bearer ")) return {};
  // Skips the seven characters of "Bearer ", which the check above has established.
  auto params = parseChallenge(std::string_view(probe->authenticate).substr(7));
  const std::string realm = params["realm"];
  // The token is asked for over https only: the realm is named by the registry's own answer,
  // and a plain or other-scheme realm would be an open door for whoever answered.
  if (realm.empty() || HTTPSHost(realm).empty()) return {};
  std::string url = realm + (realm.find('?') == std::string::npos ? "?" : "&") +
                    "service=" + QueryEscape(params["service"]) +
                    "&scope=" + QueryEscape("repository:" + repository + ":pull");
  auto answer = Get(ctx, url, "", "", kMaxTokenBody);
  if (!answer || answer->status != 200) return {};
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
  // and so ends in the check below.
  nlohmann::json j = nlohmann::json::parse(answer->body, nullptr, false);
  if (!j.is_object()) return {};
  // Registries use either name for the token. "token" is preferred, but an empty or non-string
  // value there still lets "access_token" be used.
  for (const char* key : {"token", "access_token"}) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) return *it;
  }
  return {};
}

std::optional<std::string> RegistryClient::Fetch(const Context& ctx, const std::string& url,
                                                 std::string_view accept,
                                                 const std::string& token) const {
  auto answer = Get(ctx, url, accept, token, kMaxRegistryBody);
  if (!answer) return std::nullopt;
  // A redirect that does not lead to an absolute https address is not followed; its status then
  // fails the check for 200 below.
  if ((answer->status == 301 || answer->status == 302 || answer->status == 307 ||
       answer->status == 308) &&
      !HTTPSHost(answer->location).empty()) {
    // The token is left out because the target may be another host. This second answer is final:
    // if it redirects again, the result is nullopt.
    answer = Get(ctx, answer->location, accept, "", kMaxRegistryBody);
    if (!answer) return std::nullopt;
  }
  if (answer->status != 200) return std::nullopt;
  return std::move(answer->body);
}

std::vector<std::string> RegistryClient::ListRepoTags(const Context& ctx,
                                                      std::string_view ref) const {
  std::vector<std::string> tags;
  ImageRef r = parseImageRef(ref, options_.hub);
  if (r.registry.empty() || r.repository.empty()) return tags;
  const std::string token = Token(ctx, r.registry, r.repository);
  std::string url = Base(r) + "/tags/list?n=100";
  // Bounds a listing whose next links never end. With 100 tags a page, at most 2500 are collected.
  for (int page = 0; page < kMaxTagPages; ++page) {
    auto answer = Get(ctx, url, "application/json", token, kMaxRegistryBody);
    // Leaves the loop rather than the function with nothing, so the tags of earlier pages are
    // still returned.
    if (!answer || answer->status != 200) break;
    nlohmann::json j = nlohmann::json::parse(answer->body, nullptr, false);
    if (!j.is_object()) break;
    // A page whose "tags" is null or absent adds nothing but does not end the listing; its Link
    // header is still followed.
    if (auto t = j.find("tags"); t != j.end() && t->is_array()) {
      for (const auto& tag : *t) {
        if (tag.is_string()) tags.push_back(tag.get<std::string>());
      }
    }
    auto next = nextLinkURL(answer->link, r.registry);
    // Pages are followed on the registry itself, over https: a Link header must not send the
    // token, or the listing, anywhere else.
    if (!next || HTTPSHost(*next) != r.registry) break;
    url = *next;
  }
  return tags;
}

// Walks from tag to manifest to configuration blob, with one extra step when the tag names an
// index. The version is then derived from the labels and environment in that blob together with
// the reference itself.
std::string RegistryClient::RemoteImageVersion(const Context& ctx, std::string_view ref) const {
  ImageRef r = parseImageRef(ref, options_.hub);
  if (r.registry.empty() || r.repository.empty()) return {};
  const std::string token = Token(ctx, r.registry, r.repository);
  auto manifest = Fetch(ctx, Base(r) + "/manifests/" + r.tag, kManifestAccept, token);
  if (!manifest) return {};
  // The meaning of the digest depends on the flag: for an index it names another manifest,
  // otherwise the configuration blob.
  auto [digest, index] = configDigest(*manifest);
  if (index && !digest.empty()) {
    auto chosen = Fetch(ctx, Base(r) + "/manifests/" + digest, kManifestAccept, token);
    if (!chosen) return {};
    auto [config, nested] = configDigest(*chosen);
    // Only one level of index is followed. A nested one clears the digest, so the lookup ends
    // below instead of requesting a manifest's digest as a blob.
    digest = nested ? "" : config;
  }
  if (digest.empty()) return {};
  auto blob = Fetch(ctx, Base(r) + "/blobs/" + digest, "", token);
  if (!blob) return {};
  nlohmann::json j = nlohmann::json::parse(*blob, nullptr, false);
  if (!j.is_object()) return {};
  // The image settings sit in an inner "config" object of the blob, not at its top level.
  auto config = j.find("config");
  if (config == j.end() || !config->is_object()) return {};
  std::map<std::string, std::string> labels;
  std::vector<std::string> env;
  if (auto l = config->find("Labels"); l != config->end() && l->is_object()) {
    for (const auto& [k, v] : l->items()) {
      // Values of other types are skipped, since get<std::string>() would throw on them.
      if (v.is_string()) labels[k] = v.get<std::string>();
    }
  }
  if (auto e = config->find("Env"); e != config->end() && e->is_array()) {
    for (const auto& v : *e) {
      if (v.is_string()) env.push_back(v.get<std::string>());
    }
  }
  return resolveImageVersion(labels, env, ref);
}

std::vector<std::string> ListImageTags(const Context& ctx, std::string_view ref,
                                       const RegistryOptions& options) {
  return SortImageTags(RegistryClient(options).ListRepoTags(ctx, ref));
}

}  // namespace keldra::metrics::docker
