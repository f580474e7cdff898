/*
 * Serves release files from memory, looked up by name, and builds the files a test publishes. A
 * request under the release path is counted and then answered with the bytes, a 404 or a redirect
 * to the object path, which serves the same map. One mutex guards the files, the counters and the
 * redirect switch, so a test can change them between requests or during them.
 */
#include "testing/restic_mirror.h"

#include <gtest/gtest.h>

#include "lib/crypto/sha256.h"
#include "testing/process.h"

namespace keldra::testing {

namespace {

constexpr std::string_view kReleasePath = "/restic/releases/download/v0.19.1/";
// Where redirected assets are served from, as a storage host would.
constexpr std::string_view kObjectPath = "/objects/";

// Single quotes keep the shell from expanding anything. A quote inside closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string ShellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string Bzip2(const std::string& bytes) {
  ProcessOptions options;
  options.args = {"-c"};
  options.stdin_data = bytes;
  auto r = RunProcess(FindOnPath("bzip2"), options);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::string ResticStandIn(const std::string& version, const std::string& real,
                          const std::string& calls) {
  std::string script = "#!/bin/sh\n";
  if (calls.find('/') == std::string::npos && !calls.empty()) {
    script += "echo \"$*\" >> \"${0%/*}\"/" + ShellQuoted(calls) + "\n";
  } else if (!calls.empty()) {
    script += "echo \"$*\" >> " + ShellQuoted(calls) + "\n";
  }
  // Comes after the logging line, so version calls are recorded too.
  script += "if [ \"$1\" = version ]; then\n  echo 'restic " + version +
            " compiled with go1.24.4 on linux/amd64'\n  exit 0\nfi\n";
  // exec replaces the shell, so the exit status and signals are those of the real program, and
  // "$@" keeps arguments with spaces whole.
  script += "exec " + ShellQuoted(real) + " \"$@\"\n";
  return script;
}

// server_ is the last member: it starts after the maps and mutex its handler uses and is destroyed
// before them.
ResticMirror::ResticMirror()
    : server_([this](http::Request& req, http::Response& resp) {
        std::string path(req.path);
        std::lock_guard lock(mu_);
        ++all_requests_;
        std::string name;
        bool object = false;
        if (path.starts_with(kReleasePath)) {
          name = path.substr(kReleasePath.size());
        } else if (path.starts_with(kObjectPath)) {
          name = path.substr(kObjectPath.size());
          object = true;
        } else {
          return resp.SetText(404, "not found\n");
        }
        // Counted before the lookup, so requests for absent files count as well. A redirected
        // download adds one here and two to all_requests_.
        if (!object) ++requests_[name];
        auto it = files_.find(name);
        if (it == files_.end()) return resp.SetText(404, "not found\n");
        // Object requests are exempt, or they would redirect to themselves without end. The
        // checksum list is answered directly in either mode.
        if (redirect_ && !object && name != "SHA256SUMS") {
          return resp.Redirect(302, std::string(kObjectPath) + name);
        }
        resp.SetText(200, it->second, "application/octet-stream");
      }) {}

std::string ResticMirror::ReleaseURL() const {
  std::string path(kReleasePath);
  // Drops the final slash, so a caller appends "/" and a file name.
  path.pop_back();
  return "http://127.0.0.1:" + std::to_string(server_.Port()) + path;
}

void ResticMirror::Publish(const std::string& asset, const std::string& executable) {
  std::string packed = Bzip2(executable);
  // The digest is of the packed bytes, as downloaded, not of the executable. The new list replaces
  // the old one, so an asset published earlier is still served but no longer listed.
  std::string sums = std::string(64, 'e') + "  restic_0.19.1_windows_amd64.zip\n" +
                     crypto::Sha256Hex(packed) + "  " + asset + "\n" + std::string(64, 'f') +
                     "  restic-0.19.1.tar.gz\n";
  // Packing and hashing are done before the lock; both entries then change under it, so no request
  // comes between them.
  std::lock_guard lock(mu_);
  files_[asset] = std::move(packed);
  files_["SHA256SUMS"] = std::move(sums);
}

void ResticMirror::SetSums(std::string text) {
  std::lock_guard lock(mu_);
  files_["SHA256SUMS"] = std::move(text);
}

// Leaves SHA256SUMS as it is, so after Publish a test can serve bytes that do not match their
// listed digest.
void ResticMirror::SetAsset(const std::string& asset, std::string bytes) {
  std::lock_guard lock(mu_);
  files_[asset] = std::move(bytes);
}

void ResticMirror::RedirectAssets(bool on) {
  std::lock_guard lock(mu_);
  redirect_ = on;
}

int ResticMirror::Requests(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = requests_.find(name);
  return it == requests_.end() ? 0 : it->second;
}

int ResticMirror::AllRequests() const {
  std::lock_guard lock(mu_);
  return all_requests_;
}

}  // namespace keldra::testing
