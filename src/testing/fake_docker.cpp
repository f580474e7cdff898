#include "testing/fake_docker.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace keldra::testing {

namespace {

using json = nlohmann::ordered_json;

// Connections in flight, so that the destructor can wait for detached workers.
struct Active {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
};

Active& Workers() {
  static Active a;
  return a;
}

std::string Rfc3339(std::int64_t unix_seconds) {
  std::time_t t = unix_seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // The daemon writes nanoseconds.
  return std::string(buf) + ".123456789Z";
}

std::string Decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

json PortsJson(const FakeContainer& c) {
  json ports = json::array();
  for (const auto& p : c.ports) {
    json e;
    if (!p.ip.empty()) e["IP"] = p.ip;
    e["PrivatePort"] = p.private_port;
    if (p.public_port != 0) e["PublicPort"] = p.public_port;
    e["Type"] = p.type;
    ports.push_back(e);
  }
  return ports;
}

json MountsJson(const FakeContainer& c) {
  json mounts = json::array();
  for (const auto& m : c.mounts) {
    json e;
    e["Type"] = m.type;
    if (!m.name.empty()) e["Name"] = m.name;
    e["Source"] = m.source;
    e["Destination"] = m.destination;
    e["Driver"] = m.type == "volume" ? "local" : "";
    e["Mode"] = m.type == "volume" ? "z" : "";
    e["RW"] = m.rw;
    e["Propagation"] = m.type == "bind" ? "rprivate" : "";
    mounts.push_back(e);
  }
  return mounts;
}

json LabelsJson(const FakeContainer& c) {
  json labels = json::object();
  for (const auto& [k, v] : c.labels) labels[k] = v;
  return labels;
}

json Summary(const FakeContainer& c, bool size) {
  json j;
  j["Id"] = c.id;
  j["Names"] = c.names;
  j["Image"] = c.image;
  j["ImageID"] = c.image_id;
  j["Command"] = "/docker-entrypoint.sh nginx -g 'daemon off;'";
  j["Created"] = c.created;
  j["Ports"] = PortsJson(c);
  if (size) {
    j["SizeRw"] = c.size_rw;
    j["SizeRootFs"] = c.size_root_fs;
  }
  j["Labels"] = LabelsJson(c);
  j["State"] = c.state;
  j["Status"] = c.status;
  j["HostConfig"] = {{"NetworkMode", "default"}};
  j["NetworkSettings"] = {{"Networks", json::object()}};
  j["Mounts"] = MountsJson(c);
  return j;
}

json Inspect(const FakeContainer& c) {
  json j;
  j["Id"] = c.id;
  j["Created"] = Rfc3339(c.created);
  j["Path"] = "/docker-entrypoint.sh";
  j["Args"] = {"nginx", "-g", "daemon off;"};
  j["State"] = {{"Status", c.state},
                {"Running", c.state == "running"},
                {"Paused", false},
                {"Restarting", false},
                {"OOMKilled", false},
                {"Dead", false},
                {"Pid", c.state == "running" ? 4242 : 0},
                {"ExitCode", 0},
                {"Error", ""},
                {"StartedAt", Rfc3339(c.created + 1)},
                {"FinishedAt", c.finished_at}};
  j["Image"] = c.image_id;
  j["Name"] = c.names.empty() ? "" : c.names.front();
  j["RestartCount"] = 0;
  j["HostConfig"] = {{"NetworkMode", "default"},
                     {"NanoCpus", c.nano_cpus},
                     {"CpuQuota", c.cpu_quota},
                     {"CpuPeriod", c.cpu_period},
                     {"Memory", c.memory_limit}};
  j["Mounts"] = MountsJson(c);
  j["Config"] = {{"Hostname", c.id.substr(0, 12)},
                 {"Tty", c.tty},
                 {"Env", c.env},
                 {"Cmd", c.cmd},
                 {"Image", c.config_image.empty() ? c.image : c.config_image},
                 {"Entrypoint", {"/docker-entrypoint.sh"}},
                 {"Labels", LabelsJson(c)}};
  return j;
}

json Stats(const FakeContainer& c) {
  json blk = json::array();
  for (const auto& [op, v] : c.blkio)
    blk.push_back({{"major", 8}, {"minor", 0}, {"op", op}, {"value", v}});
  json nets = json::object();
  for (const auto& [name, rxtx] : c.networks) {
    nets[name] = {{"rx_bytes", rxtx.first}, {"rx_packets", 1},         {"rx_errors", 0},
                  {"rx_dropped", 0},        {"tx_bytes", rxtx.second}, {"tx_packets", 1},
                  {"tx_errors", 0},         {"tx_dropped", 0}};
  }
  json cpu = {
      {"cpu_usage",
       {{"total_usage", c.cpu_total}, {"usage_in_kernelmode", 0}, {"usage_in_usermode", 0}}},
      {"system_cpu_usage", c.system_cpu},
      {"online_cpus", c.online_cpus},
      {"throttling_data", {{"periods", 0}, {"throttled_periods", 0}, {"throttled_time", 0}}}};
  json j;
  j["read"] = "2026-12-14T10:00:00.000000001Z";
  j["preread"] = "0001-01-01T00:00:00Z";
  j["pids_stats"] = {{"current", 3}};
  j["blkio_stats"] = {{"io_service_bytes_recursive", blk}};
  j["num_procs"] = 0;
  j["storage_stats"] = json::object();
  j["cpu_stats"] = cpu;
  // A one-shot sample has no previous one: the daemon sends zeros here.
  j["precpu_stats"] = {{"cpu_usage", {{"total_usage", 0}}}, {"throttling_data", json::object()}};
  j["memory_stats"] = {
      {"usage", c.memory_usage}, {"limit", c.memory_limit}, {"stats", json::object()}};
  j["name"] = c.names.empty() ? "" : c.names.front();
  j["id"] = c.id;
  j["networks"] = nets;
  return j;
}

void Octal(char* field, std::size_t width, std::uint64_t v) {
  std::string s = fmt::format("{:0{}o}", v, width - 1);
  std::memcpy(field, s.data(), std::min(s.size(), width - 1));
}

json Error(const std::string& message) { return json{{"message", message}}; }

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string FakeContainerID(int n) {
  std::string hex = fmt::format("{:08x}", n);
  std::string id;
  while (id.size() < 64) id += hex;
  return id.substr(0, 64);
}

FakeDockerEngine::FakeDockerEngine() : socket_path_(dir_.Join("docker.sock")) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    throw std::runtime_error("fake docker: cannot listen on " + socket_path_);
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeDockerEngine::~FakeDockerEngine() {
  Stop();
  auto& a = Workers();
  std::unique_lock lock(a.mu);
  a.cv.wait(lock, [&] { return a.n == 0; });
}

void FakeDockerEngine::Stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  if (acceptor_.joinable()) acceptor_.join();
  ::unlink(socket_path_.c_str());
}

void FakeDockerEngine::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_ || errno == EINVAL || errno == EBADF) return;
      continue;
    }
    {
      std::lock_guard lock(Workers().mu);
      ++Workers().n;
    }
    std::thread([this, fd] {
      Serve(fd);
      ::close(fd);
      std::lock_guard lock(Workers().mu);
      --Workers().n;
      Workers().cv.notify_all();
    }).detach();
  }
}

void FakeDockerEngine::Serve(int fd) {
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
  }
  std::string line = in.substr(0, in.find("\r\n"));
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return;
  std::string method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string path = target.substr(0, target.find('?'));
  std::map<std::string, std::string> query;
  if (auto q = target.find('?'); q != std::string::npos) {
    std::string_view rest = std::string_view(target).substr(q + 1);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view kv = rest.substr(0, amp);
      auto eq = kv.find('=');
      query[Decode(kv.substr(0, eq))] =
          eq == std::string_view::npos ? "" : Decode(kv.substr(eq + 1));
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
  }
  // "/v1.43/containers/json" is "/containers/json" of that version.
  if (path.starts_with("/v") && path.find('/', 1) != std::string::npos &&
      std::isdigit(static_cast<unsigned char>(path[2]))) {
    path = path.substr(path.find('/', 1));
  }
  std::string counted = path;
  if (auto it = query.find("size"); it != query.end()) counted += "?size=" + it->second;

  bool fail = false;
  bool truncate = false;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu_);
    seen_.push_back(counted);
    fail = !fail_prefix_.empty() && path.starts_with(fail_prefix_);
    truncate = !truncate_prefix_.empty() && path.starts_with(truncate_prefix_);
    if (!delay_prefix_.empty() && path.starts_with(delay_prefix_)) delay = delay_;
  }
  auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until && !stopping_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (stopping_) return;

  HttpAnswer a;
  if (fail) {
    a.status = 500;
    a.body = Error("fake daemon failure").dump();
  } else {
    a = Route(method, path, query);
  }
  std::string api;
  {
    std::lock_guard lock(mu_);
    api = api_version_;
  }
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", a.status, a.status == 200 ? "OK" : "Error");
  head += fmt::format("Api-Version: {}\r\nDocker-Experimental: false\r\nOstype: linux\r\n", api);
  head += "Server: Docker/24.0.7 (linux)\r\n";
  head += fmt::format("Content-Type: {}\r\n", a.content_type);
  for (const auto& [k, v] : a.headers) head += fmt::format("{}: {}\r\n", k, v);
  head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", a.body.size());
  if (!SendAll(fd, head)) return;
  if (method == "HEAD") return;
  if (truncate) {
    (void)SendAll(fd, std::string_view(a.body).substr(0, a.body.size() / 2));
    return;
  }
  (void)SendAll(fd, a.body);
}

FakeDockerEngine::HttpAnswer FakeDockerEngine::Route(
    const std::string& method, const std::string& path,
    const std::map<std::string, std::string>& query) {
  HttpAnswer a;
  if (method != "GET" && method != "HEAD") {
    a.status = 405;
    a.body = Error("method not allowed").dump();
    return a;
  }
  std::lock_guard lock(mu_);
  if (path == "/_ping") {
    a.content_type = "text/plain; charset=utf-8";
    a.body = "OK";
    a.headers = {{"Cache-Control", "no-cache, no-store, must-revalidate"}, {"Pragma", "no-cache"}};
    return a;
  }
  if (path == "/version") {
    a.body = json{{"Platform", {{"Name", "Docker Engine - Community"}}},
                  {"Version", "24.0.7"},
                  {"ApiVersion", api_version_},
                  {"MinAPIVersion", "1.12"},
                  {"GitCommit", "311b9ff"},
                  {"GoVersion", "go1.20.10"},
                  {"Os", "linux"},
                  {"Arch", "amd64"},
                  {"KernelVersion", "6.1.0-13-amd64"}}
                 .dump();
    return a;
  }
  if (path == "/info") {
    a.body = json{{"ServerVersion", "24.0.7"}, {"DockerRootDir", root_dir_}}.dump();
    return a;
  }
  if (path == "/containers/json") {
    bool all = query.contains("all") && query.at("all") != "0" && query.at("all") != "false";
    bool size = query.contains("size") && query.at("size") != "0" && query.at("size") != "false";
    json list = json::array();
    for (const auto& c : containers_) {
      if (all || c.state == "running") list.push_back(Summary(c, size));
    }
    a.body = list.dump();
    return a;
  }
  if (path.starts_with("/containers/")) {
    std::string rest = path.substr(12);
    auto slash = rest.find('/');
    if (slash == std::string::npos) {
      a.status = 404;
      a.body = Error("page not found").dump();
      return a;
    }
    return ContainerRoute(rest.substr(0, slash), rest.substr(slash + 1), query);
  }
  if (path == "/networks" || path.starts_with("/networks/")) {
    // The list leaves the attached containers empty, as the Engine does; an inspection fills
    // them in.
    auto shape = [](const FakeNetwork& n, bool inspected) {
      json attached = json::object();
      if (inspected) {
        for (const auto& id : n.containers) attached[id] = {{"Name", id}};
      }
      return json{{"Name", n.name}, {"Id", n.id}, {"Driver", n.driver}, {"Containers", attached}};
    };
    if (path == "/networks") {
      json list = json::array();
      for (const auto& n : networks_) list.push_back(shape(n, false));
      a.body = list.dump();
      return a;
    }
    std::string id = path.substr(10);
    for (const auto& n : networks_) {
      if (n.id == id || n.name == id) {
        a.body = shape(n, true).dump();
        return a;
      }
    }
    a.status = 404;
    a.body = Error("network " + id + " not found").dump();
    return a;
  }
  if (path == "/system/df") {
    json vols = json::array();
    for (const auto& v : volumes_) {
      vols.push_back({{"CreatedAt", "2026-12-01T10:00:00Z"},
                      {"Driver", "local"},
                      {"Labels", nullptr},
                      {"Mountpoint", "/var/lib/docker/volumes/" + v.name + "/_data"},
                      {"Name", v.name},
                      {"Options", nullptr},
                      {"Scope", "local"},
                      {"UsageData", {{"RefCount", 1}, {"Size", v.size}}}});
    }
    a.body = json{{"LayersSize", 0},
                  {"Images", nullptr},
                  {"Containers", nullptr},
                  {"Volumes", vols},
                  {"BuildCache", nullptr}}
                 .dump();
    return a;
  }
  if (path == "/images/json") {
    json list = json::array();
    for (const auto& [id, digests] : image_digests_) {
      list.push_back({{"Id", id},
                      {"RepoDigests", digests},
                      {"RepoTags", json::array()},
                      {"Created", 1765000000},
                      {"Size", 1000},
                      {"Containers", -1}});
    }
    a.body = list.dump();
    return a;
  }
  if (path.starts_with("/images/") && path.ends_with("/json")) {
    std::string id = path.substr(8, path.size() - 8 - 5);
    auto it = image_digests_.find(id);
    if (it == image_digests_.end()) {
      a.status = 404;
      a.body = Error("No such image: " + id).dump();
      return a;
    }
    json body{{"Id", id}, {"RepoDigests", it->second}, {"RepoTags", json::array()}};
    if (auto cfg = image_configs_.find(id); cfg != image_configs_.end()) {
      body["RepoTags"] = cfg->second.repo_tags;
      body["Config"] = {{"Labels", cfg->second.labels}, {"Env", cfg->second.env}};
    }
    a.body = body.dump();
    return a;
  }
  if (path.starts_with("/distribution/") && path.ends_with("/json")) {
    std::string ref = Decode(path.substr(14, path.size() - 14 - 5));
    auto it = distribution_.find(ref);
    if (it == distribution_.end()) {
      a.status = 401;
      a.body = Error("errors:\ndenied: requested access to the resource is denied\n").dump();
      return a;
    }
    a.body = json{{"Descriptor",
                   {{"mediaType", "application/vnd.oci.image.index.v1+json"},
                    {"digest", it->second},
                    {"size", 1000}}},
                  {"Platforms", json::array()}}
                 .dump();
    return a;
  }
  a.status = 404;
  a.body = Error("page not found").dump();
  return a;
}

FakeDockerEngine::HttpAnswer FakeDockerEngine::ContainerRoute(
    const std::string& id, const std::string& what,
    const std::map<std::string, std::string>& query) {
  HttpAnswer a;
  // The daemon accepts a full id, a unique prefix or a name.
  auto it = std::find_if(containers_.begin(), containers_.end(), [&](const FakeContainer& c) {
    if (c.id == id || (id.size() >= 4 && c.id.starts_with(id))) return true;
    return std::find(c.names.begin(), c.names.end(), "/" + id) != c.names.end();
  });
  if (it == containers_.end()) {
    a.status = 404;
    a.body = Error("No such container: " + id).dump();
    return a;
  }
  const FakeContainer& c = *it;
  if (what == "json") {
    a.body = Inspect(c).dump();
  } else if (what == "stats") {
    a.body = c.stats_body.empty() ? Stats(c).dump() : c.stats_body;
  } else if (what == "logs") {
    auto flag = [&](const char* k) { return query.contains(k) && query.at(k) == "1"; };
    std::vector<std::pair<int, std::string>> lines;
    for (const auto& l : c.logs) {
      if ((l.first == 1 && flag("stdout")) || (l.first == 2 && flag("stderr"))) lines.push_back(l);
    }
    if (auto t = query.find("tail"); t != query.end() && t->second != "all") {
      std::size_t n = static_cast<std::size_t>(std::max(0, std::atoi(t->second.c_str())));
      if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<long>(n));
    }
    a.content_type =
        c.tty ? "application/vnd.docker.raw-stream" : "application/vnd.docker.multiplexed-stream";
    for (const auto& [stream, text] : lines) {
      std::string payload = (flag("timestamps") ? "2026-12-14T10:00:00.000000000Z " : "") + text;
      if (c.tty) {
        a.body += payload;
        continue;
      }
      std::uint32_t n = static_cast<std::uint32_t>(payload.size());
      char h[8] = {static_cast<char>(stream),
                   0,
                   0,
                   0,
                   static_cast<char>(n >> 24),
                   static_cast<char>(n >> 16),
                   static_cast<char>(n >> 8),
                   static_cast<char>(n)};
      a.body.append(h, 8);
      a.body += payload;
    }
    if (truncate_frames_ && !c.tty) {
      char h[8] = {1, 0, 0, 0, 0, 0, 0, 100};
      a.body.append(h, 8);
      a.body += "cut";
    }
  } else if (what == "archive") {
    std::string p = query.contains("path") ? query.at("path") : "";
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& [name, content] : c.files) {
      if (name == p || name.starts_with(p.ends_with("/") ? p : p + "/")) {
        auto base = p.substr(0, p.rfind('/') + 1);
        files.emplace_back(name.substr(base.size()), content);
      }
    }
    if (files.empty()) {
      a.status = 404;
      a.body = Error("Could not find the file " + p + " in container " +
                     (c.names.empty() ? c.id : c.names.front()))
                   .dump();
      return a;
    }
    a.content_type = "application/x-tar";
    a.body = FakeTar(files);
  } else {
    a.status = 404;
    a.body = Error("page not found").dump();
  }
  return a;
}

void FakeDockerEngine::SetAPIVersion(std::string v) {
  std::lock_guard lock(mu_);
  api_version_ = std::move(v);
}

void FakeDockerEngine::SetRootDir(std::string dir) {
  std::lock_guard lock(mu_);
  root_dir_ = std::move(dir);
}

void FakeDockerEngine::AddContainer(FakeContainer c) {
  std::lock_guard lock(mu_);
  containers_.push_back(std::move(c));
}

bool FakeDockerEngine::Update(const std::string& id,
                              const std::function<void(FakeContainer&)>& change) {
  std::lock_guard lock(mu_);
  for (auto& c : containers_) {
    if (c.id == id) {
      change(c);
      return true;
    }
  }
  return false;
}

void FakeDockerEngine::RemoveContainer(const std::string& id) {
  std::lock_guard lock(mu_);
  std::erase_if(containers_, [&](const FakeContainer& c) { return c.id == id; });
}

void FakeDockerEngine::SetNetworks(std::vector<FakeNetwork> networks) {
  std::lock_guard lock(mu_);
  networks_ = std::move(networks);
}

void FakeDockerEngine::SetVolumes(std::vector<FakeVolume> volumes) {
  std::lock_guard lock(mu_);
  volumes_ = std::move(volumes);
}

void FakeDockerEngine::SetImageDigests(const std::string& image_id,
                                       std::vector<std::string> digests) {
  std::lock_guard lock(mu_);
  image_digests_[image_id] = std::move(digests);
}

void FakeDockerEngine::SetImageConfig(const std::string& image_id,
                                      std::vector<std::string> repo_tags,
                                      std::map<std::string, std::string> labels,
                                      std::vector<std::string> env) {
  std::lock_guard lock(mu_);
  image_configs_[image_id] = {std::move(repo_tags), std::move(labels), std::move(env)};
  image_digests_.try_emplace(image_id);
}

void FakeDockerEngine::SetDistributionDigest(const std::string& reference, std::string digest) {
  std::lock_guard lock(mu_);
  distribution_[reference] = std::move(digest);
}

void FakeDockerEngine::FailWith500(std::string path_prefix) {
  std::lock_guard lock(mu_);
  fail_prefix_ = std::move(path_prefix);
}

void FakeDockerEngine::Delay(std::string path_prefix, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_prefix_ = std::move(path_prefix);
  delay_ = delay;
}

void FakeDockerEngine::TruncateBodies(std::string path_prefix) {
  std::lock_guard lock(mu_);
  truncate_prefix_ = std::move(path_prefix);
}

void FakeDockerEngine::TruncateLogFrames(bool on) {
  std::lock_guard lock(mu_);
  truncate_frames_ = on;
}

int FakeDockerEngine::Requests(const std::string& path_prefix) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(seen_.begin(), seen_.end(), [&](const std::string& s) {
    return s.starts_with(path_prefix);
  }));
}

void FakeDockerEngine::ResetCounts() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

std::string FakeTar(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  for (const auto& [name, content] : files) {
    char h[512] = {0};
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 99));
    Octal(h + 100, 8, 0644);
    Octal(h + 108, 8, 0);
    Octal(h + 116, 8, 0);
    Octal(h + 124, 12, content.size());
    Octal(h + 136, 12, 1765000000);
    std::memset(h + 148, ' ', 8);
    h[156] = '0';
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::string chk = fmt::format("{:06o}", sum);
    std::memcpy(h + 148, chk.data(), 6);
    h[154] = '\0';
    h[155] = ' ';
    out.append(h, 512);
    out += content;
    out.append((512 - content.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

}  // namespace keldra::testing
