/*
 * Starts sshd and s3rver as child processes for tests that need a live repository. Each Start
 * checks for its programs, writes keys and settings into the object's temporary directory, picks a
 * port, launches the process and polls until the port accepts a connection. Accessors such as Port
 * and Endpoint mean something after a Start that returned true. The destructors stop the process
 * in their body, while the directory it works in still exists.
 */
#include "testing/repo_servers.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testing/ports.h"
#include "testing/self_signed.h"

namespace keldra::testing {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(60);

bool Listening(int port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Tries the port about every 50 ms for up to kStartLimit. Signal 0 delivers nothing and just tests
// that the pid exists, so a process that is gone ends the wait early.
bool WaitListening(int port, Process& p) {
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Listening(port)) return true;
    if (::kill(p.Pid(), 0) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool Keygen(const std::string& file, std::string* why) {
  // ssh-keygen writes the private key to `file` and the public one to `file`.pub; Start reads both
  // names.
  ProcessResult r =
      RunProcess(FindOnPath("ssh-keygen"), {.args = {"-q", "-t", "ed25519", "-N", "", "-f", file}});
  if (r.status != 0) *why = "ssh-keygen: " + r.err;
  return r.status == 0;
}

}  // namespace

bool SSHServer::Start(std::string* why) {
  std::string sshd = "/usr/sbin/sshd";
  if (::access(sshd.c_str(), X_OK) != 0 || FindOnPath("ssh-keygen").empty()) {
    *why = "sshd or ssh-keygen is missing: scripts/deps installs openssh-server";
    return false;
  }
  // sshd run by root insists on its privilege separation directory, which only the system's
  // own start-up creates.
  if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);
  struct passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr) {
    *why = "no user name for this uid";
    return false;
  }
  // Copied at once: getpwuid returns static storage that a later lookup may overwrite.
  user_ = pw->pw_name;
  std::string host_key = dir_.Join("host_key"), client = dir_.Join("client_key");
  if (!Keygen(host_key, why) || !Keygen(client, why)) return false;
  client_key_ = ReadFile(client);
  dir_.WriteFile("authorized_keys", ReadFile(client + ".pub"));
  port_ = FreePort();
  // StrictModes is off because sshd would otherwise refuse authorized_keys below a directory that
  // others can write to, as temporary directories often are.
  std::string config = dir_.WriteFile(
      "sshd_config",
      "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + host_key +
          "\nAuthorizedKeysFile " + dir_.Join("authorized_keys") +
          "\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
          "UsePAM no\nPidFile " +
          dir_.Join("sshd.pid") + "\nSubsystem sftp internal-sftp\n");
  // -D keeps sshd in the foreground, so the Process holds the daemon itself and can stop it. -e
  // sends its log to stderr, where ErrSoFar finds it for the failure message.
  sshd_ = std::make_unique<Process>(
      sshd, ProcessOptions{.args = {"-D", "-e", "-f", config}, .timeout = std::chrono::hours(1)});
  if (!WaitListening(port_, *sshd_)) {
    *why = "sshd did not come up: " + sshd_->ErrSoFar();
    return false;
  }
  std::string pub = ReadFile(host_key + ".pub");
  // Cuts at the last space before the final word: "ssh-ed25519 KEY note\n" becomes "ssh-ed25519
  // KEY".
  pub = pub.substr(0, pub.find_last_of(' ', pub.find_last_not_of(" \n")));  // drop the comment
  // known_hosts needs the bracketed host and port for any port other than 22.
  known_hosts_ = "[127.0.0.1]:" + std::to_string(port_) + " " + pub + "\n";
  return true;
}

SSHServer::~SSHServer() {
  if (sshd_) sshd_->Stop();
}

bool S3Server::Start(const std::string& package_dir, std::string* why) {
  std::string node = FindOnPath("node");
  std::string script = package_dir + "/node_modules/s3rver/bin/s3rver.js";
  if (node.empty() || ::access(script.c_str(), R_OK) != 0) {
    *why = "node or " + script + " is missing: the build installs s3rver (tests/tools)";
    return false;
  }
  Pem pem = MakeSelfSignedForLoopback();
  dir_.WriteFile("cert.pem", pem.cert);
  std::string key = dir_.WriteFile("key.pem", pem.key);
  port_ = FreePort();
  server_ = std::make_unique<Process>(
      node,
      ProcessOptions{.args = {script, "-d", dir_.Join("data"), "-a", "127.0.0.1", "-p",
                              std::to_string(port_), "--silent", "--no-vhost-buckets", "--key", key,
                              "--cert", CertFile(), "--configure-bucket", kBucket},
                     .timeout = std::chrono::hours(1)});
  if (!WaitListening(port_, *server_)) {
    *why = "s3rver did not come up: " + server_->ErrSoFar();
    return false;
  }
  return true;
}

void S3Server::Stop() {
  if (server_) server_->Stop();
  // Makes a second Stop, such as the destructor's, do nothing. The port and directory stay, so
  // Endpoint still names the stopped server.
  server_.reset();
}

S3Server::~S3Server() { Stop(); }

}  // namespace keldra::testing
