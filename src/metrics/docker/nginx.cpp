/*
 * Turns nginx configuration text into routes of host name, scheme and upstream. Text from host
 * directories or a tar stream goes through routesFromNginxConf, which strips comments, cuts out
 * the server blocks and scans each for the few directives it needs, without parsing the full
 * grammar. Each file is read on its own and AppendNewRoutes merges the results, so the order of
 * directories and files decides which of two equal routes stays. Separate helpers recognise nginx
 * containers and find the host directories behind their mounts.
 */
#include "metrics/docker/nginx.h"

#include <memory>
#include <set>

#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "lib/libarchive/libarchive.h"
#include "lib/libarchive/reader.h"
#include "metrics/docker/files.h"

namespace keldra::metrics::docker {

namespace {

// The cast matters: std::isalnum is undefined for the negative values that bytes above 127 take
// where char is signed.
bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
// White space as nginx's regular expressions of this reader see it.
bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Every "name <value>;" directive of the text, with the name standing as a word of its own and
// the value everything up to the semicolon (line breaks included).
std::vector<std::string_view> Directives(std::string_view text, std::string_view name) {
  // The views point into text, which must outlive them. Nesting is ignored, so a directive inside
  // a location block is found as well.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while ((at = text.find(name, at)) != std::string_view::npos) {
    std::size_t start = at;
    at += name.size();
    // Skips a name that ends a longer word, such as the "set" in "proxy_set".
    if (start > 0 && WordChar(text[start - 1])) continue;
    std::size_t i = at;
    while (i < text.size() && Space(text[i])) ++i;
    // No white space after the name means that the word runs on, as "set" does in "settings".
    if (i == at) continue;
    std::size_t semi = text.find(';', i);
    // With no semicolon from here on, no later directive can be complete either.
    if (semi == std::string_view::npos) break;
    if (semi == i) continue;
    out.push_back(text.substr(i, semi - i));
    // Going on after the semicolon keeps a name inside this value from being taken for another
    // directive.
    at = semi + 1;
  }
  return out;
}

std::string Unquote(std::string_view v) {
  // Trimming comes first, so that quotes stand at the ends; white space inside the quotes is kept.
  v = strings::Trim(v);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(v);
}

// "set $name value;" directives; a later one of the same name wins.
std::map<std::string, std::string> Variables(std::string_view block) {
  // For the directive value $p "9000" the map gets p with 9000. Values without a leading dollar
  // sign, a name or anything after the name are skipped.
  std::map<std::string, std::string> vars;
  for (std::string_view v : Directives(block, "set")) {
    if (v.empty() || v[0] != '$') continue;
    std::size_t i = 1;
    while (i < v.size() && WordChar(v[i])) ++i;
    if (i == 1) continue;
    std::size_t j = i;
    while (j < v.size() && Space(v[j])) ++j;
    if (j == i || j == v.size()) continue;
    vars[std::string(v.substr(1, i - 1))] = Unquote(v.substr(j));
  }
  return vars;
}

// A missing variable and one set to nothing both give the empty string, so callers test only for
// emptiness.
std::string Var(const std::map<std::string, std::string>& vars, const char* name) {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

// The best block seen so far for one server name.
struct Candidate {
  std::string scheme;
  std::optional<NginxUpstream> upstream;
};

// Gives "a.conf" for "conf.d/a.conf". Trailing slashes go first, or the result for a path ending
// in one would be empty.
std::string BaseName(std::string_view p) {
  while (p.ends_with("/")) p.remove_suffix(1);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

const std::vector<std::string>& DefaultNginxDirs() {
  static const std::vector<std::string> dirs = {"/data/nginx/proxy_host",
                                                "/opt/npm/data/nginx/proxy_host",
                                                "/etc/nginx/conf.d", "/etc/nginx/sites-enabled"};
  return dirs;
}

const std::vector<std::string>& NginxContainerPaths() {
  static const std::vector<std::string> paths = {"/data/nginx/proxy_host", "/etc/nginx/conf.d",
                                                 "/etc/nginx/sites-enabled"};
  return paths;
}

// Only the last dot counts, and case matters: "x.conf.bak" and "site.CONF" are refused, "default"
// is taken.
bool nginxConfigFileName(std::string_view name) {
  if (name.empty() || name.starts_with(".")) return false;
  auto dot = name.rfind('.');
  return dot == std::string_view::npos || name.substr(dot) == ".conf";
}

// Each line is cut at its first hash, even one in quotes, along with any semicolon or brace after
// it. The newline is put back so that words on neighbouring lines do not run together.
std::string stripNginxComments(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (std::string_view line : strings::Split(text, "\n")) {
    out += line.substr(0, line.find('#'));
    out += '\n';
  }
  return out;
}

// Works on a stripped copy, so the blocks are returned as strings of their own. A server block
// inside an http block is found too, because only the character before the word is checked.
std::vector<std::string> nginxServerBlocks(std::string_view raw) {
  const std::string text = stripNginxComments(raw);
  std::vector<std::string> blocks;
  std::size_t cur = 0;
  while (true) {
    std::size_t open = std::string::npos;
    for (std::size_t at = text.find("server", cur); at != std::string::npos;
         at = text.find("server", at + 1)) {
      if (at != cur) {
        char before = text[at - 1];
        if (before != ';' && before != '{' && before != '}' && !Space(before)) continue;
      }
      // Six is the length of "server". Demanding a brace next rules out "server_name" and an
      // upstream's "server app:1;".
      std::size_t i = at + 6;
      while (i < text.size() && Space(text[i])) ++i;
      if (i < text.size() && text[i] == '{') {
        open = i;
        break;
      }
    }
    if (open == std::string::npos) break;
    // The opening brace is already counted. A location block inside raises the depth to 2 and back
    // to 1, and the next closing brace ends the server block.
    int depth = 1;
    std::size_t i = open + 1;
    for (; i < text.size(); ++i) {
      if (text[i] == '{') ++depth;
      if (text[i] == '}' && --depth == 0) break;
    }
    if (depth != 0) break;  // unbalanced: keep what was found before it
    blocks.push_back(text.substr(open + 1, i - open - 1));
    cur = i + 1;
  }
  return blocks;
}

std::vector<std::string> nginxServerNames(std::string_view block) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (std::string_view value : Directives(block, "server_name")) {
    std::size_t i = 0;
    while (i < value.size()) {
      while (i < value.size() && Space(value[i])) ++i;
      std::size_t start = i;
      while (i < value.size() && !Space(value[i])) ++i;
      std::string name = Unquote(value.substr(start, i - start));
      // These name no single host: the catch-all "_", wildcards, and the word default_server.
      if (name.empty() || name == "_" || name.find('*') != std::string::npos ||
          strings::ToLower(name) == "default_server") {
        continue;
      }
      if (seen.insert(name).second) names.push_back(std::move(name));
    }
  }
  return names;
}

// One matching listener is enough, even beside plain ones. The test is for a substring, so "listen
// 8443" also gives https; a block without listeners gives http.
std::string nginxListenScheme(std::string_view block) {
  for (std::string_view params : Directives(block, "listen")) {
    std::string lower = strings::ToLower(params);
    if (strings::Contains(lower, "ssl") || strings::Contains(lower, "443")) return "https";
  }
  return "http";
}

std::string substituteNginxVars(std::string_view text,
                                const std::map<std::string, std::string>& vars) {
  if (text.find('$') == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$') {
      out += text[i++];
      continue;
    }
    std::size_t j = i + 1;
    bool brace = j < text.size() && text[j] == '{';
    if (brace) ++j;
    std::size_t name_start = j;
    while (j < text.size() && WordChar(text[j])) ++j;
    if (j == name_start) {
      out += text[i++];
      continue;
    }
    std::string name(text.substr(name_start, j - name_start));
    if (j < text.size() && text[j] == '}') ++j;
    auto it = vars.find(name);
    if (it != vars.end()) {
      out += it->second;
    } else {
      // An unknown variable stays as written, and nginxUpstream recognises it by the dollar sign.
      out += text.substr(i, j - i);
    }
    i = j;
  }
  return out;
}

std::optional<NginxUpstream> nginxUpstream(std::string_view block) {
  auto vars = Variables(block);
  std::string address;
  auto pass = Directives(block, "proxy_pass");
  if (!pass.empty()) {
    address = substituteNginxVars(strings::Trim(pass.front()), vars);
  } else {
    std::string server = Var(vars, "server");
    if (server.empty()) return std::nullopt;
    std::string scheme = Var(vars, "forward_scheme");
    address = (scheme.empty() ? "http" : scheme) + "://" + server;
    if (std::string port = Var(vars, "port"); !port.empty()) address += ":" + port;
  }
  auto u = ParseURLParts(address);
  if (!u || u->host.empty() || u->host.find('$') != std::string::npos) return std::nullopt;
  NginxUpstream up{.host = u->host};
  // In Docker swarm "tasks.api" resolves to the tasks of service api, so the service name is what
  // remains.
  if (up.host.starts_with("tasks.")) up.host.erase(0, 6);
  // Nine digits at most always fit an int; a missing or longer port leaves 0.
  if (!u->port.empty() && u->port.size() < 10) up.port = std::stoi(u->port);
  up.is_ip = IsIPAddress(up.host);
  return up;
}

// The map finds a name's candidate and order keeps the names as they first appeared, since the map
// itself sorts them.
std::vector<traefikRoute> routesFromNginxConf(std::string_view text) {
  std::map<std::string, Candidate> cands;
  std::vector<std::string> order;
  for (const auto& block : nginxServerBlocks(text)) {
    auto names = nginxServerNames(block);
    if (names.empty()) continue;
    Candidate here{.scheme = nginxListenScheme(block), .upstream = nginxUpstream(block)};
    for (const auto& name : names) {
      auto it = cands.find(name);
      if (it == cands.end()) {
        cands.emplace(name, here);
        order.push_back(name);
        continue;
      }
      Candidate& have = it->second;
      // An upstream outweighs the scheme, and https wins only between blocks that both have an
      // upstream or both lack one. The winner replaces the whole candidate, so scheme and upstream
      // come from the same block.
      bool gains_upstream = here.upstream && !have.upstream;
      bool same_standing = here.upstream.has_value() == have.upstream.has_value();
      if (gains_upstream || (same_standing && here.scheme == "https" && have.scheme != "https")) {
        have = here;
      }
    }
  }
  std::vector<traefikRoute> routes;
  for (const auto& name : order) {
    const Candidate& c = cands.at(name);
    traefikRoute r{.Host = name, .Scheme = c.scheme};
    if (c.upstream) {
      r.UpstreamHost = c.upstream->host;
      r.UpstreamPort = c.upstream->port;
      r.UpstreamIsIP = c.upstream->is_ip;
    }
    routes.push_back(std::move(r));
  }
  return routes;
}

// Routes appended earlier in the same call are compared too, so repeats within routes are dropped
// as well. The upstream is not compared by itself.
void AppendNewRoutes(std::vector<traefikRoute>& out, const std::vector<traefikRoute>& routes) {
  for (const auto& r : routes) {
    bool seen = std::any_of(out.begin(), out.end(), [&](const traefikRoute& have) {
      return have.Host == r.Host && have.URL() == r.URL();
    });
    if (!seen) out.push_back(r);
  }
}

std::vector<traefikRoute> parseNginxDirs(const std::vector<std::string>& dirs,
                                         const std::string& host_root) {
  std::vector<traefikRoute> routes;
  for (const auto& dir : expandTraefikDirs(dirs, host_root)) {
    for (const auto& name : ListDirFiles(dir).names) {
      if (!nginxConfigFileName(name)) continue;
      auto text = ReadRegularFile(path::Join(dir, name), kMaxNginxFileBytes);
      // An unreadable file costs only its own routes.
      if (!text) continue;
      AppendNewRoutes(routes, routesFromNginxConf(*text));
    }
  }
  return routes;
}

Result<std::vector<traefikRoute>> parseNginxTar(std::string_view tar) {
  std::vector<traefikRoute> routes;
  auto reader = libarchive::Reader::Open(tar, {}, libarchive::Format::kTar);
  if (!reader) {
    // Only a missing library is worth saying; a tar that does not open has no routes.
    if (libarchive::Load()) return routes;
    return Fail(reader.error());
  }
  for (;;) {
    auto entry = reader->Next();
    // The end of the archive and a read error both stop here, and the routes found so far are
    // kept.
    if (!entry || !*entry) break;
    if (!(*entry)->regular || !nginxConfigFileName(BaseName((*entry)->path))) continue;
    auto text = reader->Read(kMaxNginxEntryBytes);
    if (!text) continue;
    // A server block left open by this cut is dropped by nginxServerBlocks as unbalanced.
    if (text->size() > kMaxNginxEntryBytes) text->resize(kMaxNginxEntryBytes);
    AppendNewRoutes(routes, routesFromNginxConf(*text));
  }
  return routes;
}

// Image and names are joined with spaces, so no match can arise across two of them. One hit is
// enough: another image in a container called "my-proxy-manager" counts.
bool isNginxContainer(const dockerclient::ContainerSummary& c) {
  std::string text = strings::ToLower(c.Image);
  for (const auto& n : c.Names) {
    std::string_view name = n;
    if (name.starts_with("/")) name.remove_prefix(1);
    text += " " + strings::ToLower(name);
  }
  return strings::Contains(text, "nginx") || strings::Contains(text, "npm") ||
         strings::Contains(text, "proxy-manager");
}

std::vector<std::string> introspectNginxContainer(const dockerclient::ContainerInspect& inspect) {
  std::vector<std::string> out;
  for (const auto& m : inspect.Mounts) {
    if (m.Source.empty()) continue;
    // Cleaned and lowered for the comparison only, so "/data/" matches "/data"; the source path
    // keeps its spelling.
    std::string dest = strings::ToLower(path::Clean(m.Destination));
    if (dest == "/data") {
      out.push_back(path::Join(path::Join(m.Source, "nginx"), "proxy_host"));
    } else if (dest == "/etc/nginx") {
      // Configuration can lie in the mounted directory itself or in conf.d below it, so both are
      // listed: "/srv/nginx" also gives "/srv/nginx/conf.d".
      out.push_back(m.Source);
      out.push_back(path::Join(m.Source, "conf.d"));
    } else if (strings::Contains(dest, "proxy_host") || dest.ends_with("/conf.d")) {
      out.push_back(m.Source);
    }
  }
  return out;
}

}  // namespace keldra::metrics::docker
