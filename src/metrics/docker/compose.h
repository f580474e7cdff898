#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "metrics/docker/applications.h"

// What the dashboard shows as an application's compose file: a document rebuilt from the
// containers' metadata, and for this machine the text of the real files the compose labels name.
namespace keldra::metrics::docker {

struct ComposeView {
  std::string Project;
  std::string Synthetic;
  std::string Real;
  bool RealAvailable = false;
  // Every candidate path looked for, sorted, whether it could be read or not.
  std::vector<std::string> ConfigFiles;
};

void to_json(nlohmann::ordered_json& j, const ComposeView& v);

// A compose document of the application's containers; none gives "".
std::string BuildSyntheticCompose(const DockerApplication* app);

// A scalar as YAML needs it: quoted when it could be read as anything but a plain string.
std::string yamlValue(std::string_view value);

struct RealCompose {
  std::string text;
  std::vector<std::string> config_files;
  bool available = false;
};

// The compose files named by the containers' compose labels, read from this machine (or under
// the host root), concatenated with a header line per file. Only regular files of at most
// kMaxComposeFileBytes named like compose files are read, and none through a symbolic link that
// leads out of the directory the path names.
RealCompose ReadRealCompose(const DockerApplication* app, const std::string& host_root);

inline constexpr std::size_t kMaxComposeFileBytes = 1 << 20;

// The compose files of a container's "config_files" label as absolute paths, comma-separated as
// the label holds them: compose 1.29 labels them by the names it was given, relative ones
// included, which mean something only against its "working_dir" label.
std::string ComposeConfigFilePaths(std::string_view config_files, std::string_view working_dir);

}  // namespace keldra::metrics::docker
