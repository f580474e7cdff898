// The release forge stand-in as a process of its own, for tests written as scripts: it publishes
// one release of the given executable, signed with a key of its own, prints
//   URL PUBLIC_KEY
// on one line (the forge's base URL, and the base64 release key a server must be given), and
// serves until standard input closes or it is told to stop.
//   keldra_fake_forge_server TAG EXECUTABLE
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "testing/fake_forge.h"
#include "testing/temp_dir.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TAG EXECUTABLE\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // A stop signal ends the wait for standard input as its end does.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  keldra::testing::FakeForge forge;
  const keldra::testing::ReleaseKey key = keldra::testing::NewReleaseKey();
  forge.SetReleases({forge.PublishRelease(argv[1], keldra::testing::ReadFile(argv[2]), key)});
  std::printf("%s %s\n", forge.URL().c_str(), key.public_base64.c_str());
  std::fflush(stdout);
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    kill(getpid(), SIGTERM);
  }).detach();
  int sig = 0;
  sigwait(&stop, &sig);
  std::fprintf(stderr, "downloads of the release: %d\n", forge.Requests("/download/"));
  return 0;
}
