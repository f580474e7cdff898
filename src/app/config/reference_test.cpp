#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/settings.h"

namespace keldra::app::config {
namespace {

// The headings of docs/configuration.md, one per table of SettingTables() and in its order: the
// server's own rows, the commands' and the process's, those of the subsystems below the module
// list, then each listed subsystem that declares settings, in list order.
constexpr std::string_view kOwnerHeadings[] = {
    "The server",
    "Commands and the process",
    "keldra reset-password",
    "The stack file (keldra gen-compose)",
    "The deployment controller (keldra controller)",
    "Host metrics and containers",
    "Accounts and sign-in",
    "Integrations",
    "Application backups",
    "Metric history",
    "Self-update",
    "NetBird account",
    "NetBird mesh",
    "Gateway",
    "Cluster",
};

// Variables whose default the reference words rather than quotes, and why.
const std::set<std::string_view> kWordedDefaults = {
    // Outside services' addresses, named by whose they are: the rows hold the full URLs.
    "KELDRA_ICONS_DASHBOARD_URL", "KELDRA_ICONS_INDEXED_URL",   "KELDRA_ICONS_SIMPLE_URL",
    "KELDRA_ICONS_INDEX_URL",     "KELDRA_GOOGLE_AUTH_URL",     "KELDRA_GOOGLE_TOKEN_URL",
    "KELDRA_GOOGLE_DEVICE_URL",   "KELDRA_GOOGLE_USERINFO_URL", "KELDRA_GATEWAY_IP_ECHO",
    "KELDRA_UPDATE_API_URL",      "KELDRA_UPDATE_WEB_URL",      "KELDRA_UPDATE_RAW_URL",
};

// One table line of the reference: the variables its first cell names and its default cell.
struct Line {
  std::string heading;
  std::vector<std::string> names;
  std::string default_cell;
};

std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream in(line.substr(1));
  for (std::string cell; std::getline(in, cell, '|');) cells.push_back(cell);
  return cells;
}

std::vector<std::string> Quoted(const std::string& cell) {
  std::vector<std::string> out;
  for (std::size_t at = cell.find('`'); at != std::string::npos;) {
    std::size_t end = cell.find('`', at + 1);
    if (end == std::string::npos) break;
    out.push_back(cell.substr(at + 1, end - at - 1));
    at = cell.find('`', end + 1);
  }
  return out;
}

struct Reference {
  std::vector<std::string> headings;
  std::vector<Line> lines;
};

Reference ReadReference() {
  std::ifstream in(KELDRA_CONFIG_REFERENCE);
  EXPECT_TRUE(in) << KELDRA_CONFIG_REFERENCE;
  Reference ref;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) {
      ref.headings.push_back(line.substr(3));
    } else if (line.starts_with("| `") && !ref.headings.empty()) {
      std::vector<std::string> cells = Cells(line);
      if (cells.size() < 3) continue;
      ref.lines.push_back(
          {.heading = ref.headings.back(), .names = Quoted(cells[0]), .default_cell = cells[1]});
    }
  }
  return ref;
}

TEST(ReferenceTest, ListsEveryRowUnderItsOwnerWithItsDefault) {
  const Reference ref = ReadReference();
  const std::vector<std::span<const Setting>> tables = SettingTables();
  ASSERT_EQ(std::size(kOwnerHeadings), tables.size())
      << "a subsystem's rows need a heading here and in docs/configuration.md";
  ASSERT_EQ(ref.headings,
            std::vector<std::string>(std::begin(kOwnerHeadings), std::end(kOwnerHeadings)));

  std::map<std::string, const Line*, std::less<>> listed;
  for (const Line& line : ref.lines) {
    for (const std::string& name : line.names) {
      EXPECT_TRUE(listed.emplace(name, &line).second) << name << " is listed twice";
      EXPECT_NE(Find(name), nullptr) << name << " is listed but no row declares it";
    }
  }
  for (std::size_t i = 0; i < tables.size(); ++i) {
    for (const Setting& row : tables[i]) {
      SCOPED_TRACE(row.name);
      auto it = listed.find(row.name);
      if (it == listed.end()) {
        ADD_FAILURE() << "missing from the reference (under \"" << kOwnerHeadings[i] << "\")";
        continue;
      }
      EXPECT_EQ(it->second->heading, kOwnerHeadings[i]) << "listed under another owner";
      if (!row.default_value.empty() && !kWordedDefaults.contains(row.name)) {
        const std::string quoted = "`" + std::string(row.default_value) + "`";
        EXPECT_NE(it->second->default_cell.find(quoted), std::string::npos)
            << "the default cell \"" << it->second->default_cell << "\" does not show " << quoted;
      }
    }
  }
}

}  // namespace
}  // namespace keldra::app::config
