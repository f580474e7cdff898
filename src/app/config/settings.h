#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cluster/raft/options.h"
#include "platform/setup/envfile.h"

// Every environment variable the program reads, declared once: its name, how its text is read,
// its default and what it means. The loader reads each variable through its declaration, the
// help screen lists the ones that carry a help entry, and no other package names a variable.
namespace keldra::app::config {

// How a variable's text becomes a value. "Empty" covers unset and set to the empty string.
enum class Type {
  kText,        // taken as set; empty gives the default
  kTrimmed,     // blanks around removed; empty gives the default
  kURL,         // as kTrimmed, then one trailing slash removed
  kVersion,     // a release number N.N.N with an optional -/+ suffix and "v"; else the built-in
  kDBType,      // "sqlite" or "postgres"; empty gives the default, anything else stops the start
  kBool,        // true for "true" or "1" in any case, taken as set (no trimming)
  kTrueWord,    // true only for "true" in any case, taken as set
  kYesFlag,     // trimmed; true for "true", "1" or "yes" in any case
  kOnFlag,      // trimmed; true for "true", "1", "yes" or "on" in any case
  kSwitch,      // on unless, trimmed, it is "0", "no", "off" or "false" in any case
  kPresence,    // true when set to anything but the empty string
  kDuration,    // trimmed duration text ("90s", "1h30m") greater than zero, else the default
  kInterval,    // duration text, else whole seconds, greater than zero, else the default
  kCount,       // a whole number greater than zero (an optional '+'), else the default
  kCommaList,   // comma-separated; items trimmed, empty ones dropped
  kColonList,   // colon-separated; items trimmed, empty ones dropped
  kPeers,       // comma-separated "id@host:port"; items without both halves dropped
  kSeeds,       // comma-separated URLs, each trimmed with one trailing slash removed
  kBridgeMode,  // "push"/"send"/"uplink": push; "receive"/"hub": receive; else both
};

// The heading -help lists a variable under, in screen order; kNone leaves it off the screen.
enum class HelpSection { kNone, kServer, kDatabase, kAuthentication, kHost, kRaft, kBridge };

struct Config;

using Value = std::variant<std::string, bool, int, std::chrono::nanoseconds,
                           std::vector<std::string>, std::vector<cluster::raft::RaftPeer>>;

// The records a binding can name: Config, or a record whose user asks for it again while the
// server runs. The address of its tag tells the records apart.
template <class Record>
inline constexpr char kRecordTag = 0;

// The member of a record (Config, a record inside it, or a record asked for again while the
// server runs) that a setting fills: loading fills every bound member from its row, so that no
// variable is named twice. Unbound are the few settings whose value is worked out from others or
// can stop the start, and the ones that feed members of several records under different rules.
struct Binding {
  // The record whose member the binding fills (kRecordTag of its type).
  const void* record = nullptr;
  // Stores the value into its member of `record`, which has the type that `record` names.
  void (*store)(void* record, Value value) = nullptr;
  // The member takes the variable's text as set (empty when unset), not the parsed value with
  // its default: for users that apply their own fallback.
  bool as_set = false;
  // Read from the process's own environment, before the env file can add to it.
  bool before_env_file = false;
  // The member of the .env file's record that holds the variable, when the file holds it.
  std::string platform::setup::ConfigValues::*file = nullptr;
  // A read of the file gives empty text rather than the default when neither the file nor the
  // environment sets the variable (the cluster's settings, shown empty until it is switched on).
  bool file_unset_empty = false;

  explicit operator bool() const { return store != nullptr; }

  // Whether the binding fills a member of a `Record`.
  template <class Record>
  bool Fills() const {
    return store != nullptr && record == &kRecordTag<Record>;
  }

  // The same binding, also held by the .env file in `member`.
  constexpr Binding InFile(std::string platform::setup::ConfigValues::*member,
                           bool unset_empty = false) const {
    Binding b = *this;
    b.file = member;
    b.file_unset_empty = unset_empty;
    return b;
  }

  // The same binding, read before the env file is loaded.
  constexpr Binding BeforeEnvFile() const {
    Binding b = *this;
    b.before_env_file = true;
    return b;
  }
};

struct Setting {
  std::string_view name;
  Type type = Type::kText;
  // In the variable's own syntax. Empty where the default is worked out at start (RAFT_DATA_DIR)
  // or there is none.
  std::string_view default_value;
  Binding bind;
  // One line. For a variable on the help screen it is the entry's first line.
  std::string_view meaning;
  HelpSection help = HelpSection::kNone;
  // The help entry's further lines, separated by '\n', shown as they are.
  std::string_view help_details;
};

// Every declared setting, grouped as the help screen groups them.
std::span<const Setting> Settings();

// The declared setting of that name, or null.
const Setting* Find(std::string_view name);

// The sections of the help screen in order, and each one's heading.
std::span<const HelpSection> HelpSections();
std::string_view HelpTitle(HelpSection section);

// The short name of a type, as the reference tables print it.
std::string_view TypeName(Type type);

// What a setting's variable holding `text` (nullopt: unset) gives by the setting's type,
// falling back to its default as the type says.
Value Parse(const Setting& setting, std::optional<std::string_view> text);

// True when a variable of a duration or count setting holds text that cannot be read as one
// (the setting then runs on its default, and the operator should hear of it). Unset or blank
// text, and settings of other types, are never unreadable.
bool Unreadable(const Setting& setting, std::optional<std::string_view> text);

// The .env file's variables, from the rows that name a member of its record.
platform::setup::FileLayout EnvFileLayout();

// "push", "receive" or "both" for a bridge-mode word.
std::string NormalizeBridgeMode(std::string_view mode);

}  // namespace keldra::app::config
