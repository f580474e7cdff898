#include "testing/docker_engine.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace keldra::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

DockerEngine::DockerEngine() {
  // Short: containerd's sockets live under the exec root, and socket paths are bounded.
  char tmpl[] = "/tmp/kd-XXXXXX";
  if (::mkdtemp(tmpl)) dir_ = tmpl;
  socket_ = dir_ + "/docker.sock";
  cli_ = FindOnPath("docker");
  dockerd_ = FindOnPath("dockerd");
  if (dockerd_.empty() && fs::exists("/usr/sbin/dockerd")) dockerd_ = "/usr/sbin/dockerd";
}

DockerEngine::~DockerEngine() {
  Stop();
  RemoveBridges(bridges_);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string DockerEngine::Start() {
  if (dockerd_.empty()) return "dockerd is not installed (scripts/deps installs docker.io)";
  if (cli_.empty()) return "the docker program is not installed";
  if (::geteuid() != 0) return "dockerd needs root";
  if (dir_.empty()) return "no temporary directory";
  ProcessOptions o{.args = {"--data-root", dir_ + "/root", "--exec-root", dir_ + "/exec", "-H",
                            Host(), "--pidfile", dir_ + "/dockerd.pid", "--storage-driver", "vfs",
                            "--iptables=false", "--ip6tables=false", "--bridge=none"},
                   .clean_env = false};
  if (!default_socket_) {
    daemon_ = std::make_unique<Process>(dockerd_, o);
  } else {
    // unshare and sh exec the daemon in turn: the process started is the daemon.
    o.args.insert(o.args.begin(),
                  {"--mount", "--propagation", "private", "sh", "-c",
                   "mount -t tmpfs tmpfs /run && ln -s \"$0\" /run/docker.sock && exec \"$@\"",
                   socket_, dockerd_});
    daemon_ = std::make_unique<Process>(FindOnPath("unshare"), o);
  }
  const auto end = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < end) {
    if (Docker({"version", "--format", "{{.Server.Version}}"}).status == 0) return "";
    std::this_thread::sleep_for(200ms);
  }
  std::string err = daemon_->ErrSoFar();
  Stop();
  return "dockerd did not answer: " + err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
}

void DockerEngine::Stop() {
  if (!daemon_) return;
  for (std::string& bridge : OwnBridges()) {
    if (std::ranges::find(bridges_, bridge) == bridges_.end())
      bridges_.push_back(std::move(bridge));
  }
  daemon_->Stop(30s);
  daemon_.reset();
  KillLeftoverShims();
}

// The bridge of each network compose made (br- and the network's short id). The daemon keeps them
// when it stops, for its next start on the same data; left behind by a test that is over, they
// use up the address pools every later engine on the machine chooses its networks from.
std::vector<std::string> DockerEngine::OwnBridges() {
  std::vector<std::string> bridges;
  if (!daemon_) return bridges;
  ProcessResult r = Docker({"network", "ls", "--quiet", "--filter", "driver=bridge"});
  if (r.status != 0) return bridges;
  std::istringstream ids(r.out);
  for (std::string id; std::getline(ids, id);) {
    if (!id.empty()) bridges.push_back("br-" + id.substr(0, 12));
  }
  return bridges;
}

void DockerEngine::RemoveBridges(const std::vector<std::string>& bridges) {
  const std::string ip = FindOnPath("ip");
  if (ip.empty()) return;
  for (const std::string& bridge : bridges) {
    RunProcess(ip, {.args = {"link", "delete", bridge}, .clean_env = false, .timeout = 10s});
  }
}

// A container whose daemon died before it had stopped keeps its shim running, and the shim keeps
// every descriptor the test inherited (a lock a runner holds, say). Each shim names this engine's
// own exec root on its command line, so nothing of another engine is touched.
void DockerEngine::KillLeftoverShims() {
  if (dir_.empty()) return;
  const std::string mark = dir_ + "/";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    try {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;  // the process ended while its command line was read (ESRCH)
    }
    if (cmdline.find("containerd-shim") == std::string::npos) continue;
    if (cmdline.find(mark) == std::string::npos) continue;
    ::kill(std::stoi(pid), SIGKILL);
  }
}

ProcessResult DockerEngine::Docker(const std::vector<std::string>& args,
                                   const std::string& stdin_data) {
  std::vector<std::string> all{"-H", Host()};
  all.insert(all.end(), args.begin(), args.end());
  return RunProcess(cli_,
                    {.args = all, .clean_env = false, .stdin_data = stdin_data, .timeout = 120s});
}

std::string DockerEngine::ProbeContainers(const std::string& image) {
  ProcessResult r = Docker({"run", "--rm", "--network", "none", image, "true"});
  return r.status == 0 ? "" : "containers cannot run here: " + r.err;
}

std::string DockerEngine::ImportImage(const std::string& name,
                                      const std::map<std::string, std::string>& files,
                                      const std::vector<std::string>& changes) {
  const std::string rootfs = dir_ + "/rootfs-" + std::to_string(std::hash<std::string>{}(name));
  fs::create_directories(rootfs + "/bin");
  fs::create_directories(rootfs + "/tmp");
  fs::create_directories(rootfs + "/etc");
  fs::copy_file("/bin/busybox", rootfs + "/bin/busybox", fs::copy_options::overwrite_existing);
  for (const char* applet : {"sh", "echo", "cat", "sleep", "ls", "mkdir", "basename", "grep", "sed",
                             "kill", "true", "false", "printf", "env", "wc", "date"}) {
    std::error_code ec;
    fs::create_symlink("busybox", rootfs + "/bin/" + applet, ec);
  }
  for (const auto& [path, content] : files) {
    const std::string full = rootfs + "/" + path;
    fs::create_directories(fs::path(full).parent_path());
    std::ofstream(full, std::ios::trunc) << content;
    if (path.starts_with("bin/")) {
      fs::permissions(full, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    }
  }
  const std::string tar = rootfs + ".tar";
  ProcessResult t = RunProcess(FindOnPath("tar"), {.args = {"-C", rootfs, "-cf", tar, "."}});
  if (t.status != 0) return "tar: " + t.err;
  std::vector<std::string> args{"import"};
  for (const std::string& change : changes) {
    args.push_back("--change");
    args.push_back(change);
  }
  args.push_back(tar);
  args.push_back(name);
  ProcessResult r = Docker(args);
  return r.status == 0 ? "" : "docker import: " + r.err;
}

}  // namespace keldra::testing
