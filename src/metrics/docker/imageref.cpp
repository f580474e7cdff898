/*
 * Turns image references, version tags and registry replies into values that can be compared,
 * working on strings alone. resolveCheckRef picks the reference worth asking about, and imageTag,
 * localRepoDigest and resolveImageVersion then draw the tag, digest and version that belong to it.
 * parseTagVersion is the base for both newerVersions and SortImageTags, which order its results
 * with Greater. Input that does not fit gives an empty string, an empty container or nullopt, and
 * malformed JSON does not throw.
 */
#include "metrics/docker/imageref.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "lib/base/strings.h"
#include "lib/record/lenient.h"

namespace keldra::metrics::docker {

namespace {

// Without c, find gives npos and substr returns the whole text. The result is a view into s and
// must not outlive it.
std::string_view CutAt(std::string_view s, char c) { return s.substr(0, s.find(c)); }

// Accepts lower case only, and an empty text passes, so the caller checks the length first.
bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char can hold, hence the cast.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Compares the numbers alone: 1.2 and 1.2.0 are equal, and suffixes have to be matched by the
// caller.
bool Greater(const TagVersion& a, const TagVersion& b) {
  return std::tie(a.major, a.minor, a.patch) > std::tie(b.major, b.minor, b.patch);
}

}  // namespace

ImageRef parseImageRef(std::string_view ref, std::string_view hub) {
  // The digest goes first, because the colon in @sha256:abc would otherwise be taken for the one
  // before the tag.
  ref = CutAt(ref, '@');
  ImageRef out;
  std::string_view name = ref;
  auto colon = ref.rfind(':');
  auto slash = ref.rfind('/');
  // A colon starts a tag only after the last slash. In localhost:5000/app the colon is at 9 and
  // the slash at 14, so it belongs to the port and the tag is latest.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    out.tag = std::string(ref.substr(colon + 1));
    name = ref.substr(0, colon);
  } else {
    out.tag = "latest";
  }
  auto first = name.find('/');
  std::string_view head = first == std::string_view::npos ? "" : name.substr(0, first);
  // The first segment is a host only if it has a dot or a colon or is localhost; grafana/grafana
  // therefore belongs to the hub.
  if (first != std::string_view::npos &&
      (head.find_first_of(".:") != std::string_view::npos || head == "localhost")) {
    out.registry = std::string(head);
    out.repository = std::string(name.substr(first + 1));
  } else {
    out.registry = std::string(hub);
    out.repository = std::string(name);
  }
  // One-segment names on the hub live under library/, so nginx becomes library/nginx. This also
  // holds when the reference spells out the hub's host.
  if (out.registry == hub && out.repository.find('/') == std::string::npos) {
    out.repository = "library/" + out.repository;
  }
  return out;
}

std::string imageTag(std::string_view ref) {
  ref = CutAt(ref, '@');
  auto colon = ref.rfind(':');
  auto slash = ref.rfind('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    return std::string(ref.substr(colon + 1));
  }
  return "latest";
}

bool isBareDigestRef(std::string_view ref) {
  if (ref.empty() || ref.starts_with("sha256:") || ref.find("<none>") != std::string_view::npos) {
    return true;
  }
  return (ref.size() == 12 || ref.size() == 64) && IsHex(ref);
}

bool isTrackableRef(std::string_view ref, std::string_view hub) {
  // This test must come first: parseImageRef would turn an empty reference into the hub's
  // library/, which looks complete.
  if (isBareDigestRef(ref)) return false;
  ImageRef r = parseImageRef(ref, hub);
  return !r.registry.empty() && !r.repository.empty();
}

std::string resolveCheckRef(const std::vector<std::string>& repo_tags,
                            std::string_view config_image, std::string_view listed_image,
                            std::string_view hub) {
  for (const auto& t : repo_tags) {
    if (isTrackableRef(t, hub)) return t;
  }
  for (std::string_view candidate : {CutAt(config_image, '@'), CutAt(listed_image, '@')}) {
    if (isTrackableRef(candidate, hub)) return std::string(candidate);
  }
  return {};
}

std::string localRepoDigest(const std::vector<std::string>& repo_digests, std::string_view ref) {
  std::string_view name = CutAt(ref, '@');
  auto colon = name.rfind(':');
  auto slash = name.rfind('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    name = name.substr(0, colon);
  }
  for (const auto& d : repo_digests) {
    // The @ must follow the name directly, or acme/web would also match acme/web2@sha256:1. The
    // size test keeps the index in range. Names are compared as text, with no default registry
    // filled in.
    if (d.size() > name.size() && d.starts_with(name) && d[name.size()] == '@') {
      return d.substr(d.rfind('@') + 1);
    }
  }
  return {};
}

// Tries the sources in order: the label, a *_VERSION variable that fits the image name, the sole
// such variable, and last the tag.
std::string resolveImageVersion(const std::map<std::string, std::string>& labels,
                                const std::vector<std::string>& env, std::string_view ref) {
  if (auto it = labels.find("org.opencontainers.image.version"); it != labels.end()) {
    std::string_view v = strings::Trim(it->second);
    if (!v.empty()) return std::string(v);
  }
  std::string_view last = ref;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  // For ghcr.io/acme/web:5 this leaves web, so the segment is WEB.
  last = last.substr(0, last.find_first_of(":@"));
  const std::string segment = Upper(last);
  int counted = 0;
  std::string last_value, match;
  for (std::string_view e : env) {
    auto eq = e.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string key = Upper(e.substr(0, eq));
    std::string value(strings::Trim(e.substr(eq + 1)));
    if (value.empty() || !key.ends_with("_VERSION")) continue;
    // Drops the 8 characters of _VERSION, so NGINX_VERSION gives NGINX.
    std::string base = key.substr(0, key.size() - 8);
    ++counted;
    last_value = value;
    // Either text may contain the other: for redis-stack, REDIS_VERSION fits because REDIS is part
    // of REDIS-STACK. If several variables fit, the last one wins.
    if (!segment.empty() &&
        (key.find(segment) != std::string::npos || segment.find(base) != std::string::npos)) {
      match = value;
    }
  }
  if (!match.empty()) return match;
  // A lone variable is accepted whatever its name, so APP_VERSION=7.1 gives 7.1 for web. With two
  // that do not fit, the choice would be arbitrary and the tag is used.
  if (counted == 1) return last_value;
  return imageTag(ref);
}

std::optional<TagVersion> parseTagVersion(std::string_view tag) {
  tag = strings::Trim(tag);
  std::size_t i = 0;
  if (i < tag.size() && (tag[i] == 'v' || tag[i] == 'V')) ++i;
  TagVersion v;
  long long* fields[] = {&v.major, &v.minor, &v.patch};
  for (int part = 0; part < 3; ++part) {
    std::size_t at = i;
    if (part > 0) {
      if (at >= tag.size() || tag[at] != '.') break;
      ++at;
    }
    std::size_t start = at;
    long long n = 0;
    while (at < tag.size() && std::isdigit(static_cast<unsigned char>(tag[at]))) {
      // The cap keeps n below 10^13, so a long run of digits cannot overflow. Further digits are
      // consumed but no longer change the value.
      if (n < 1'000'000'000'000LL) n = n * 10 + (tag[at] - '0');
      ++at;
    }
    // i still points at the dot here, so for "1." the rest is "." and the tag is rejected below.
    if (at == start) {
      if (part == 0) return std::nullopt;
      break;
    }
    *fields[part] = n;
    v.parts = part + 1;
    i = at;
  }
  std::string_view rest = tag.substr(i);
  // Only - or + may follow the numbers, which rules out 1.2rc1 and 1.2.3.4.
  if (!rest.empty() && rest[0] != '-' && rest[0] != '+') return std::nullopt;
  v.suffix = std::string(rest);
  return v;
}

std::pair<std::string, std::string> newerVersions(std::string_view current,
                                                  const std::vector<std::string>& tags) {
  auto cur = parseTagVersion(current);
  if (!cur) return {};
  std::optional<TagVersion> same, higher;
  std::string same_tag, higher_tag;
  for (const auto& t : tags) {
    auto v = parseTagVersion(t);
    // Only tags with the same suffix, ignoring case, are candidates, so a -alpine image is not
    // offered a plain build.
    if (!v || strings::ToLower(v->suffix) != strings::ToLower(cur->suffix) || !Greater(*v, *cur)) {
      continue;
    }
    if (v->major == cur->major) {
      // The strict comparison keeps the first of equal versions: 1.2 stays when 1.2.0 follows.
      if (!same || Greater(*v, *same)) {
        same = v;
        same_tag = t;
      }
    } else if (!higher || Greater(*v, *higher)) {
      higher = v;
      higher_tag = t;
    }
  }
  // A one-part tag such as 8 stands for its whole major line, so 8.1 is not reported as newer,
  // while 10.2 still is.
  if (cur->parts == 1) same_tag.clear();
  return {same_tag, higher_tag};
}

std::vector<std::string> SortImageTags(std::vector<std::string> tags) {
  std::vector<std::pair<TagVersion, std::string>> versions;
  std::vector<std::string> others;
  for (auto& t : tags) {
    if (auto v = parseTagVersion(t)) {
      // The tag is moved only after it has parsed, so the other branch still finds it intact.
      versions.emplace_back(*v, std::move(t));
    } else {
      others.push_back(std::move(t));
    }
  }
  // Stable, so equal versions such as 1.2 and 1.2.0 keep their input order.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const auto& a, const auto& b) { return Greater(a.first, b.first); });
  std::sort(others.begin(), others.end());
  std::vector<std::string> out;
  for (auto& [v, t] : versions) out.push_back(std::move(t));
  for (auto& t : others) out.push_back(std::move(t));
  return out;
}

// Expects the parameters without the scheme word, which would otherwise become part of the first
// key. A repeated key keeps its last value.
std::map<std::string, std::string> parseChallenge(std::string_view text) {
  std::map<std::string, std::string> out;
  for (std::string_view piece : strings::Split(text, ",")) {
    piece = strings::Trim(piece);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = piece.substr(0, eq), v = piece.substr(eq + 1);
    if (k.empty() || v.empty()) continue;
    // The size test spares a lone quote, for which size minus 2 would wrap around.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    out[std::string(k)] = std::string(v);
  }
  return out;
}

std::optional<std::string> nextLinkURL(std::string_view header, std::string_view registry) {
  for (std::string_view piece : strings::Split(header, ",")) {
    if (piece.find("rel=\"next\"") == std::string_view::npos) continue;
    auto lt = piece.find('<');
    // Searching from the < onwards keeps an earlier > from being paired with it.
    auto gt = piece.find('>', lt == std::string_view::npos ? 0 : lt);
    if (lt == std::string_view::npos || gt == std::string_view::npos) continue;
    std::string_view url = piece.substr(lt + 1, gt - lt - 1);
    if (url.starts_with("http://") || url.starts_with("https://")) return std::string(url);
    return "https://" + std::string(registry) + std::string(url);
  }
  return std::nullopt;
}

std::pair<std::string, bool> configDigest(std::string_view manifest) {
  // With exceptions switched off, bad JSON gives a discarded value, which is no object and ends in
  // the empty result.
  nlohmann::json j = nlohmann::json::parse(manifest, nullptr, false);
  if (!j.is_object()) return {};
  auto text = [](const nlohmann::json& o, const char* key) {
    return record::LenientMember<std::string>(o, key);
  };
  if (auto c = j.find("config"); c != j.end()) {
    // An empty digest does not end the search; the manifests list is tried next.
    if (std::string d = text(*c, "digest"); !d.empty()) return {d, false};
  }
  auto list = j.find("manifests");
  if (list == j.end() || !list->is_array() || list->empty()) return {};
  for (const auto& m : *list) {
    auto p = m.is_object() ? m.find("platform") : m.end();
    if (p != m.end() && text(*p, "os") == "linux" && text(*p, "architecture") == "amd64") {
      return {text(m, "digest"), true};
    }
  }
  return {text(list->front(), "digest"), true};
}

}  // namespace keldra::metrics::docker
