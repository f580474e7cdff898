#pragma once

#include <memory>
#include <string>

#include "testing/process.h"
#include "testing/temp_dir.h"

// Real servers of the remote backup repositories, on loopback ports of their own: OpenSSH's
// sshd for SFTP and the s3rver npm package for S3. Each owns a temporary directory and stops its
// process with the object.
namespace keldra::testing {

// sshd -D with its own host key, accepting one client key for the user running the tests (the
// test user). Its SFTP subsystem is sshd's own.
class SSHServer {
 public:
  // False (with the reason) when sshd or ssh-keygen is missing or the server did not come up.
  bool Start(std::string* why);
  ~SSHServer();

  int Port() const { return port_; }
  const std::string& User() const { return user_; }
  // The client's private key (OpenSSH format) and the server's host key as a known_hosts line.
  const std::string& ClientKey() const { return client_key_; }
  const std::string& KnownHosts() const { return known_hosts_; }
  // A directory that the test user may use as a repository's parent.
  std::string Dir(const std::string& name) const { return dir_.Join(name); }

 private:
  TempDir dir_;
  std::unique_ptr<Process> sshd_;
  int port_ = 0;
  std::string user_, client_key_, known_hosts_;
};

// s3rver on a loopback port with one bucket, path-style, over TLS with a throw-away
// certificate (restic signs its uploads over plain HTTP in chunks that s3rver stores as they
// come, framing included).
class S3Server {
 public:
  static constexpr const char* kBucket = "backups";
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";

  // `package_dir` holds node_modules/s3rver (installed by the build). False with the reason
  // when node or the package is missing or the server did not come up.
  bool Start(const std::string& package_dir, std::string* why);
  ~S3Server();

  std::string Endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The server's certificate, for a client's trusted authorities (SSL_CERT_FILE of restic).
  std::string CertFile() const { return dir_.Join("cert.pem"); }
  int Port() const { return port_; }
  // Stops the server (it keeps its data): for a repository that stops answering.
  void Stop();

 private:
  TempDir dir_;
  std::unique_ptr<Process> server_;
  int port_ = 0;
};

}  // namespace keldra::testing
