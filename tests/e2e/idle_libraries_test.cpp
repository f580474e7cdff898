// What an idle server on its SQLite default keeps mapped: the libraries that only some
// configurations use are opened on first use, so none of them (nor what they pull in) may be
// loaded by start-up, collection or the dashboard.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "client.h"
#include "testing/process.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
using e2e::Browser;

class IdleLibrariesTest : public e2e::ServerFixture {};

std::vector<std::string> MappedFiles(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> files;
  std::string line;
  while (std::getline(maps, line)) {
    if (auto slash = line.find('/'); slash != std::string::npos) {
      files.push_back(line.substr(slash));
    }
  }
  return files;
}

TEST_F(IdleLibrariesTest, AnIdleSQLiteServerMapsNoneOfTheLibrariesItOpensOnDemand) {
  Start(WithSecrets({{"KELDRA_TLS", "off"}, {"METRICS_INTERVAL", "1s"}}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);
  ASSERT_TRUE(server_->WaitForOutput("Metrics collected", 15s)) << server_->ErrSoFar();
  for (const char* path : {"/", "/api/v1/metrics/current", "/api/v1/health"}) {
    EXPECT_EQ(admin.Get(path).status, 200) << path;
  }

  const auto files = MappedFiles(server_->Pid());
  auto mapped = [&](const std::string& name) {
    for (const auto& f : files) {
      if (f.find("/" + name) != std::string::npos) return true;
    }
    return false;
  };
  // The reading itself is sound: what every server links is there.
  ASSERT_TRUE(mapped("libsqlite3.so")) << server_->ErrSoFar();
  for (const char* name : {"libcurl", "libpq.so", "libsoci_postgresql", "libarchive", "libcbor",
                           "libgnutls", "libldap", "libkrb5", "libxml2", "libicuuc", "libssh2"}) {
    EXPECT_FALSE(mapped(name)) << name << " is mapped by an idle server";
  }
  EXPECT_EQ(Stop().status, 0);
}

}  // namespace
}  // namespace keldra
