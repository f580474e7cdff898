#include "app/dist/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace keldra::app::dist {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool Hidden(const fs::path& rel) {
  for (const auto& part : rel) {
    if (part.string().starts_with('.')) return true;
  }
  return false;
}

TEST(DashboardFiles, EmbedsEveryFileOfTheDirectoryByteForByte) {
  const fs::path dir = KELDRA_DASHBOARD_DIR;
  std::size_t on_disk = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    fs::path rel = fs::relative(entry.path(), dir);
    if (Hidden(rel)) continue;
    ++on_disk;
    const http::EmbeddedFile* f = Files().Find(rel.generic_string());
    ASSERT_NE(f, nullptr) << rel;
    EXPECT_EQ(f->data, ReadAll(entry.path())) << rel;
  }
  EXPECT_GT(on_disk, 0u);
  EXPECT_EQ(Files().Size(), on_disk);
}

TEST(DashboardFiles, BuildTimeETagsAreTheOnesTheServerWouldDerive) {
  // The build works the ETags out ahead; a browser holding one from a server that hashed at
  // start must still get its 304.
  const fs::path dir = KELDRA_DASHBOARD_DIR;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), dir).generic_string();
    const http::EmbeddedFile* f = Files().Find(rel);
    if (f == nullptr) continue;  // hidden files; the test above covers which are embedded
    http::FileSet derived;
    derived.Add(rel, f->data);
    EXPECT_EQ(f->etag, derived.Find(rel)->etag) << rel;
  }
}

TEST(DashboardFiles, ShellHasItsRootAndEveryAssetItNames) {
  const http::EmbeddedFile* index = Files().Find("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  const std::string html(index->data);
  EXPECT_NE(html.find("id=\"root\""), std::string::npos) << html;

  // A shell that names an asset the build did not ship would load a blank page.
  std::regex ref(R"re((?:src|href)="/(assets/[^"?#]+)")re");
  std::size_t named = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator();
       ++it) {
    ++named;
    std::string asset = (*it)[1];
    EXPECT_NE(Files().Find(asset), nullptr) << asset;
    // Assets are cached for a year, so their names must change with their content.
    EXPECT_TRUE(std::regex_search(asset, std::regex(R"(-[A-Za-z0-9_-]{8,}\.[a-z0-9]+$)"))) << asset;
  }
  EXPECT_GT(named, 0u);
}

// The server's content security policy allows scripts only from its own files and no eval; a
// shell or bundle that needs more shows a blank page.
TEST(DashboardFiles, NeedNothingThePolicyForbids) {
  const http::EmbeddedFile* index = Files().Find("index.html");
  ASSERT_NE(index, nullptr);
  const std::string html(index->data);

  std::regex script_tag(R"re(<script\b([^>]*)>([\s\S]*?)</script>)re", std::regex::icase);
  std::size_t scripts = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), script_tag);
       it != std::sregex_iterator(); ++it) {
    ++scripts;
    EXPECT_NE((*it)[1].str().find("src=\"/assets/"), std::string::npos) << (*it)[0];
    EXPECT_TRUE(std::regex_match((*it)[2].str(), std::regex(R"(\s*)"))) << "inline script";
  }
  EXPECT_GT(scripts, 0u);
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase)))
      << "inline event handler";
  EXPECT_EQ(html.find("javascript:"), std::string::npos);

  // Every file the shell names is one of ours.
  std::regex ref(R"re((?:src|href)="([^"]*)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator();
       ++it) {
    EXPECT_TRUE((*it)[1].str().starts_with("/assets/")) << (*it)[1];
  }

  const fs::path dir = KELDRA_DASHBOARD_DIR;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".js") continue;
    const std::string name = fs::relative(entry.path(), dir).generic_string();
    const http::EmbeddedFile* f = Files().Find(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->data.find("eval("), std::string_view::npos) << name;
    EXPECT_EQ(f->data.find("new Function("), std::string_view::npos) << name;
  }
}

}  // namespace
}  // namespace keldra::app::dist
