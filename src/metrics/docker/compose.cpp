/*
 * Produces the two texts shown as an application's compose file. One is rebuilt from container
 * metadata: the containers are sorted, given unique service keys and written out one by one. The
 * other is the text of real files: candidate paths are gathered from the containers' compose
 * labels, and each is tried as named, under the host root and through the bind mounts. Every such
 * attempt passes through the same check of name and location before a file is read.
 */
#include "metrics/docker/compose.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "metrics/docker/files.h"

namespace keldra::metrics::docker {

namespace {

constexpr std::string_view kSpecialYAML = ":#{}[],&*?|<>=!%@`\"'\n";

bool IsUserLabel(std::string_view key) {
  for (std::string_view prefix :
       {"com.docker.", "org.opencontainers.", "io.kubernetes.", "desktop.docker."}) {
    if (key.starts_with(prefix)) return false;
  }
  return true;
}

// Serves both as sort key and as service name, so containers of one service stand next to each
// other; one without a service goes by its own name.
std::string ServiceKey(const DockerContainer& c) { return c.Service.empty() ? c.Name : c.Service; }

// `key` must be unique within the document, as YAML allows a mapping key once; the caller sees to
// that.
void WriteContainer(std::string& out, const DockerContainer& c, const std::string& key) {
  out += fmt::format("  {}:\n", key);
  out += fmt::format("    image: {}\n", yamlValue(c.Image));
  out += fmt::format("    container_name: {}\n", yamlValue(c.Name));
  if (!c.State.empty()) out += fmt::format("    # state: {}\n", c.State);
  // Gathered first so that no "ports:" heading is written when nothing is published; a public port
  // of 0 means unpublished.
  std::vector<const DockerPort*> published;
  if (c.Ports) {
    for (const auto& p : *c.Ports) {
      if (p.PublicPort != 0) published.push_back(&p);
    }
  }
  if (!published.empty()) {
    out += "    ports:\n";
    for (const DockerPort* p : published) {
      out += fmt::format("      - \"{}:{}/{}\"\n", p->PublicPort, p->PrivatePort,
                         p->Type.empty() ? "tcp" : p->Type);
    }
  }
  if (!c.Mounts.empty()) {
    out += "    volumes:\n";
    for (const auto& m : c.Mounts) {
      if (m.Type == "tmpfs") continue;
      // A named volume is written by its name and a bind mount by its source path, as in
      // "shop_data:/data".
      out += fmt::format("      - \"{}:{}{}\"\n", m.Name.empty() ? m.Source : m.Name, m.Destination,
                         m.RW ? "" : ":ro");
    }
  }
  std::vector<std::pair<std::string, std::string>> labels;
  for (const auto& [k, v] : c.Labels) {  // std::map: already in key order
    if (IsUserLabel(k)) labels.emplace_back(k, v);
  }
  if (!labels.empty()) {
    out += "    labels:\n";
    for (const auto& [k, v] : labels) out += fmt::format("      {}: {}\n", k, yamlValue(v));
  }
}

// Resolves every symbolic link on the way; "" when the path does not exist or cannot be resolved.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return {};
  return buf;
}

bool ComposeFileName(std::string_view p) {
  auto slash = p.rfind('/');
  std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return base.ends_with(".yml") || base.ends_with(".yaml");
}

// The file's text, when it is a regular compose file that really lies in the directory its path
// names: the labels come from containers, and whoever can start a container must not be able to
// make this server show an arbitrary file of the machine through a symbolic link.
std::optional<std::string> ReadComposeFile(const std::string& candidate) {
  const std::string lexical = path::Clean(candidate);
  if (!ComposeFileName(lexical)) return std::nullopt;
  auto slash = lexical.rfind('/');
  std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : lexical.substr(0, slash));
  // Directory and file are resolved separately, so a linked directory is accepted: if /srv/shop
  // leads to /data/shop, both results lie there. A compose.yml linked to /etc/x.yml resolves
  // outside it and is refused.
  std::string real_dir = RealPath(dir);
  std::string real_file = RealPath(lexical);
  if (real_dir.empty() || real_file.empty()) return std::nullopt;
  std::string prefix = real_dir == "/" ? "/" : real_dir + "/";
  // The prefix ends in a slash, so /srv/shop does not match /srv/shop-old; a further slash after
  // it means the file lies in a subdirectory, which is refused too.
  if (!real_file.starts_with(prefix) || real_file.find('/', prefix.size()) != std::string::npos) {
    return std::nullopt;
  }
  return ReadRegularFile(real_file, kMaxComposeFileBytes, true);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ComposeView& v) {
  j = nlohmann::ordered_json::object();
  j["project"] = v.Project;
  j["synthetic"] = v.Synthetic;
  // An empty text or list is left out, while "real_available" is written in either case.
  if (!v.Real.empty()) j["real"] = v.Real;
  j["real_available"] = v.RealAvailable;
  if (!v.ConfigFiles.empty()) j["config_files"] = v.ConfigFiles;
}

std::string yamlValue(std::string_view value) {
  if (value.empty()) return "\"\"";
  // An image such as postgres:16 is quoted for its colon, while shop stays bare. A backslash alone
  // does not cause quoting, as it is an ordinary character in an unquoted scalar.
  bool quote = value.front() == ' ' || value.back() == ' ' ||
               value.find_first_of(kSpecialYAML) != std::string_view::npos;
  if (!quote) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string BuildSyntheticCompose(const DockerApplication* app) {
  if (app == nullptr) return {};
  std::string out;
  out += "# Reconstructed from running container metadata \u2014 read-only.\n";
  out += "# Not the original compose file: env values, volumes and networks are omitted.\n";
  out += fmt::format("name: {}\n", app->Project);
  out += "services:\n";
  std::vector<const DockerContainer*> containers;
  for (const auto& c : app->Containers) containers.push_back(&c);
  // The order fixes which container gets which numbered key below, so the text does not change
  // when the same containers arrive in another order.
  std::stable_sort(containers.begin(), containers.end(), [](const auto* a, const auto* b) {
    auto ka = ServiceKey(*a), kb = ServiceKey(*b);
    return ka != kb ? ka < kb : a->Name < b->Name;
  });
  std::map<std::string, int> uses;
  for (const DockerContainer* c : containers) {
    std::string key = ServiceKey(*c);
    // Replicas share a service key: the first keeps "web", the next becomes "web-2".
    int n = ++uses[key];
    WriteContainer(out, *c, n == 1 ? key : fmt::format("{}-{}", key, n));
  }
  return out;
}

std::string ComposeConfigFilePaths(std::string_view config_files, std::string_view working_dir) {
  const std::string_view dir = strings::Trim(working_dir);
  std::vector<std::string> files;
  for (std::string_view f : strings::Split(config_files, ",")) {
    f = strings::Trim(f);
    if (f.empty()) continue;
    // With /srv/a as directory, "c.yml, /b.yml" gives "/srv/a/c.yml,/b.yml". If the directory is
    // not absolute, relative names stay as they are.
    files.push_back(path::IsAbs(f) || !path::IsAbs(dir) ? std::string(f)
                                                        : path::Clean(path::Join(dir, f)));
  }
  return strings::Join(files, ",");
}

// Compose run inside a container of the project (the stack's deployment controller, which mounts
// the stack directory) names the files by their path in that container; its bind mount says where
// they lie on the machine.
std::optional<std::string> ThroughBindMount(const DockerApplication& app, const std::string& file) {
  // Looks through all containers, since the one with the mount need not be the one whose label
  // named the file; the first mount that covers the path decides.
  for (const auto& c : app.Containers) {
    for (const auto& m : c.Mounts) {
      if (m.Type != "bind" || !path::IsAbs(m.Source) || !path::IsAbs(m.Destination)) continue;
      const std::string inside = path::Clean(m.Destination);
      // With /srv/stacks mounted at /stacks, /stacks/shop/c.yml becomes /srv/stacks/shop/c.yml.
      // The added slash keeps /stacks-old from matching.
      if (inside == "/" || !file.starts_with(inside + "/")) continue;
      return path::Join(m.Source, file.substr(inside.size()));
    }
  }
  return std::nullopt;
}

RealCompose ReadRealCompose(const DockerApplication* app, const std::string& host_root) {
  RealCompose out;
  if (app == nullptr) return out;
  std::set<std::string> seen;
  for (const auto& c : app->Containers) {
    std::vector<std::string> files = strings::SplitList(c.ComposeConfigFiles, ",");
    // Without a label naming files, the usual compose file names in the working directory become
    // candidates.
    if (files.empty()) {
      std::string_view dir = strings::Trim(c.ComposeWorkingDir);
      if (!dir.empty()) {
        for (const char* name :
             {"docker-compose.yml", "docker-compose.yaml", "compose.yaml", "compose.yml"}) {
          files.push_back(path::Join(dir, name));
        }
      }
    }
    for (auto& f : files) {
      // Containers of one project tend to name the same file, which must be read once. The set
      // takes its copy before the string is moved away.
      if (seen.insert(f).second) out.config_files.push_back(std::move(f));
    }
  }
  std::sort(out.config_files.begin(), out.config_files.end());
  for (const auto& candidate : out.config_files) {
    std::string used = candidate;
    auto text = ReadComposeFile(candidate);
    if (!text && !host_root.empty() && path::IsAbs(candidate)) {
      used = path::Join(host_root, candidate);
      text = ReadComposeFile(used);
    }
    if (auto on_host = text ? std::nullopt : ThroughBindMount(*app, path::Clean(candidate))) {
      used = host_root.empty() ? *on_host : path::Join(host_root, *on_host);
      text = ReadComposeFile(used);
    }
    if (!text) continue;
    if (!out.text.empty()) out.text += "\n";
    // Names the path that was really read, which may differ from the one in `config_files`.
    out.text += fmt::format("# \u2500\u2500 {} \u2500\u2500\n", used);
    out.text += *text;
    // Ends each file with a line break, so that the next header starts on a line of its own.
    if (text->empty() || text->back() != '\n') out.text += "\n";
    out.available = true;
  }
  return out;
}

}  // namespace keldra::metrics::docker
