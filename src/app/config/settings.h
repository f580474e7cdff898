#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "module/entry.h"
#include "platform/settings/row.h"
#include "platform/setup/envfile.h"

// Every environment variable the program reads, declared once: its name, how its text is read,
// its default and what it means. The server's own settings are declared here; each subsystem
// declares the rows of its settings record beside that record, and this table joins them. The
// loader reads each variable through its declaration, the help screen lists the ones that carry
// a help entry, and no other package reads a variable.
namespace keldra::app::config {

using platform::settings::Binding;
using platform::settings::HelpSection;
using platform::settings::kRecordTag;
using platform::settings::Parse;
using platform::settings::Setting;
using platform::settings::Type;
using platform::settings::TypeName;
using platform::settings::Unreadable;
using platform::settings::Value;

// Every declared setting: the server's own, then each subsystem's, in module order, the module
// list's last.
std::span<const Setting> Settings();

// Every declared setting by owner, in the order of Settings(): the server's own, those of the
// commands and the process, each subsystem's below the module list, then one table for each listed
// subsystem that declares settings, in list order.
std::vector<std::span<const Setting>> SettingTables();

// The rows of the listed subsystems' settings, in list order.
std::vector<Setting> ListedSettings(std::span<const module::Entry> listed);

// The declared setting of that name, or null.
const Setting* Find(std::string_view name);

// The sections of the help screen in order, and each one's heading.
std::span<const HelpSection> HelpSections();
std::string_view HelpTitle(HelpSection section);

// The .env file's variables, from the rows that name a member of its record.
platform::setup::FileLayout EnvFileLayout();

// "push", "receive" or "both" for a bridge-mode word.
std::string NormalizeBridgeMode(std::string_view mode);

}  // namespace keldra::app::config
