#include "app/server/run.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace keldra::app::server {
namespace {

TEST(ListenAddr, NormalisesWhatAddrHolds) {
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"", ":8080"},
      {"   ", ":8080"},
      {"8080", ":8080"},
      {" 9090\t", ":9090"},
      {":7000", ":7000"},
      {"127.0.0.1:8443", "127.0.0.1:8443"},
      {" 0.0.0.0:80 ", "0.0.0.0:80"},
      {"[::1]:8080", "[::1]:8080"},
      {"localhost:8080", "localhost:8080"},
  };
  for (const Case& c : cases) EXPECT_EQ(listenAddr(c.addr), c.want) << '"' << c.addr << '"';
}

TEST(GatewayDataDirFromServerDir, DataDirThenContainerThenWorkingDirectory) {
  keldra::testing::TempDir host;       // no container markers
  keldra::testing::TempDir container;  // looks like the inside of a container
  container.WriteFile(".dockerenv", "");
  const std::string cwd_data = (std::filesystem::current_path() / "data").string();

  struct Case {
    std::optional<std::string> data_dir;
    const std::string* root;
    std::string want;
  } cases[] = {
      {"/srv/keldra", &host.Path(), "/srv/keldra"},
      {"/srv/keldra", &container.Path(), "/srv/keldra"},
      {" /srv/spaced ", &host.Path(), " /srv/spaced "},  // taken as it is
      {"", &container.Path(), "/app/data"},
      {std::nullopt, &container.Path(), "/app/data"},
      {std::nullopt, &host.Path(), cwd_data},
      {"", &host.Path(), cwd_data},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GatewayDataDirFromServerDir(c.data_dir.value_or(""), *c.root), c.want)
        << c.data_dir.value_or("<unset>");
  }
}

TEST(RequestStop, NeverBlocksHoweverOftenItIsCalled) {
  // Nobody reads the requests here: a request that waited for a reader would hang the test.
  for (int i = 0; i < 200000; ++i) RequestStop();
  SUCCEED();
}

}  // namespace
}  // namespace keldra::app::server
