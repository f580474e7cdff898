// The README's "Back up and restore" commands, run as a user runs them (the service commands
// left out) against a data directory of its shape: the copies they make hold the token secrets
// and the database, so every file they write is its owner's alone, whatever umask the shell had.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace keldra {
namespace {

namespace fs = std::filesystem;

// The shell blocks of the README section that take copies (not the one that restores).
std::vector<std::string> CopyCommands() {
  std::ifstream in(KELDRA_README);
  std::stringstream text;
  text << in.rdbuf();
  std::string readme = text.str();
  auto start = readme.find("\n## Back up and restore");
  EXPECT_NE(start, std::string::npos);
  auto end = readme.find("\n## ", start + 1);
  std::string section = readme.substr(start, end - start);
  std::vector<std::string> blocks;
  std::regex block("```sh\n([^`]*)```");
  for (auto it = std::sregex_iterator(section.begin(), section.end(), block);
       it != std::sregex_iterator(); ++it) {
    std::string body = (*it)[1];
    if (body.find("rm -rf") == std::string::npos) blocks.push_back(body);
  }
  return blocks;
}

TEST(ReadmeBackup, TheCopiesItsCommandsMakeAreTheOwnersAlone) {
  auto blocks = CopyCommands();
  ASSERT_EQ(blocks.size(), 2u) << "the README's copy commands changed shape";
  testing::TempDir root;
  const std::string data = root.Join("var/lib/keldra");
  fs::create_directories(data);
  fs::create_directories(root.Join("root"));
  std::ofstream(data + "/.env") << "JWT_SECRET=not-for-anyone-else\n";
  auto made = testing::RunProcess(testing::FindOnPath("sqlite3"),
                                  {.args = {data + "/stats.db",
                                            "CREATE TABLE t(x); INSERT INTO t "
                                            "VALUES (1);"}});
  ASSERT_EQ(made.status, 0) << made.err;

  for (std::string commands : blocks) {
    // Where the service keeps its files, below the test's root; the service itself is left
    // alone.
    commands = std::regex_replace(commands, std::regex("/var/lib"), root.Join("var/lib"));
    commands = std::regex_replace(commands, std::regex("/root/"), root.Join("root") + "/");
    commands = std::regex_replace(commands, std::regex("(^|\n)(systemctl|chown)[^\n]*"), "$1");
    std::string script = root.WriteFile("run.sh", "umask 022\nset -e\n" + commands);
    auto ran = testing::RunProcess("/bin/sh", {.args = {script}});
    ASSERT_EQ(ran.status, 0) << commands << ran.out << ran.err;
  }
  std::vector<std::string> copies;
  for (const auto& e : fs::recursive_directory_iterator(root.Join("root"))) {
    copies.push_back(e.path().string());
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path() << " is mode " << std::oct << (st.st_mode & 0777);
  }
  // The stopped copy, and the running one's directory with its database and the rest.
  EXPECT_EQ(copies.size(), 4u);
}

}  // namespace
}  // namespace keldra
