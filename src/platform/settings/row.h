#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/type_name.h"
#include "platform/setup/envfile.h"

// A setting declared once, where its user lives: the variable's name, how its text is read, its
// default, its meaning and the member of the user's settings record it fills. Each subsystem
// keeps a table of these rows beside its record; the configuration loader reads every variable
// through its row and hands each record to its module, and the help screen and the .env writer
// take names and defaults from the same rows.
namespace keldra::platform::settings {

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
  kPeers,       // comma-separated "id@host:port", read by the owner's converter
  kSeeds,       // comma-separated URLs, each trimmed with one trailing slash removed
  kBridgeMode,  // "push"/"send"/"uplink", "receive"/"hub" or both, read by the owner's converter
};

// The heading -help lists a variable under, in screen order; kNone leaves it off the screen.
enum class HelpSection { kNone, kServer, kDatabase, kAuthentication, kHost, kRaft, kBridge };

using Value =
    std::variant<std::string, bool, int, std::chrono::nanoseconds, std::vector<std::string>>;

// The records a binding can name. The address of its tag tells the records apart.
template <class Record>
inline constexpr char kRecordTag = 0;

// The alternative of Value that a member of type T takes: its index, or -1 when none does.
template <class T, std::size_t I = 0>
constexpr int ValueIndexOf() {
  if constexpr (I == std::variant_size_v<Value>) {
    return -1;
  } else if constexpr (std::is_same_v<T, std::variant_alternative_t<I, Value>>) {
    return static_cast<int>(I);
  } else {
    return ValueIndexOf<T, I + 1>();
  }
}

// The member of a record that a setting fills: loading fills every bound member from its row, so
// that no variable is named twice. Unbound are the few settings whose value is worked out from
// others or can stop the start.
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
  std::string setup::ConfigValues::*file = nullptr;
  // A read of the file gives empty text rather than the default when neither the file nor the
  // environment sets the variable (the cluster's settings, shown empty until it is switched on).
  bool file_unset_empty = false;
  // The alternative of Value the member takes, and the record's name for a message that says
  // a row and its member disagree (see Mismatch).
  int holds = -1;
  std::string (*record_name)() = nullptr;

  explicit operator bool() const { return store != nullptr; }

  // Whether the binding fills a member of a `Record`.
  template <class Record>
  bool Fills() const {
    return store != nullptr && record == &kRecordTag<Record>;
  }

  // The same binding, also held by the .env file in `member`.
  constexpr Binding InFile(std::string setup::ConfigValues::*member,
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

// What a setting's variable holding `text` (nullopt: unset) gives by the setting's type,
// falling back to its default as the type says.
Value Parse(const Setting& setting, std::optional<std::string_view> text);

// True when a variable of a duration or count setting holds text that cannot be read as one
// (the setting then runs on its default, and the operator should hear of it). Unset or blank
// text, and settings of other types, are never unreadable.
bool Unreadable(const Setting& setting, std::optional<std::string_view> text);

// The rows of several tables as one, in the order given: a module whose settings fill more than
// one record.
std::vector<Setting> Join(std::initializer_list<std::span<const Setting>> tables);

// The short name of a type, as the reference tables print it.
std::string_view TypeName(Type type);

// Why a row's value cannot go into the member it is bound to (a count bound to a text member,
// say), naming the variable and the record; empty when every row of `rows` fits. A mismatch
// would otherwise stop the start with a bare bad_variant_access at the first read.
std::string Mismatch(std::span<const Setting> rows);

// Fills the members of `record` that `rows` bind, reading each variable through `lookup` (the
// variable's text, nullopt when unset): those read before the env file, or all the others.
template <class Record, class Lookup>
void Fill(Record& record, std::span<const Setting> rows, const Lookup& lookup,
          bool before_env_file = false) {
  for (const Setting& row : rows) {
    if (!row.bind.Fills<Record>() || row.bind.before_env_file != before_env_file) continue;
    const std::optional<std::string> raw = lookup(row.name);
    if (row.bind.as_set) {
      row.bind.store(&record, raw.value_or(""));
    } else {
      row.bind.store(&record,
                     Parse(row, raw ? std::optional<std::string_view>(*raw) : std::nullopt));
    }
  }
}

// Variables by name, as set (an unset variable is absent).
using Texts = std::map<std::string, std::string, std::less<>>;

// The record that `rows` fill from `texts`.
template <class Record>
Record Read(std::span<const Setting> rows, const Texts& texts) {
  Record record;
  Fill(record, rows, [&texts](std::string_view name) -> std::optional<std::string> {
    auto it = texts.find(name);
    if (it == texts.end()) return std::nullopt;
    return it->second;
  });
  return record;
}

// Bindings. A path of member pointers leads from a record to the member a row fills, so that a
// row can fill a member of a record inside it (Into<&Settings::daemon, &Options::Host>).
namespace bind {

template <auto First, auto... Rest>
auto& MemberAt(auto& record) {
  if constexpr (sizeof...(Rest) == 0) {
    return record.*First;
  } else {
    return MemberAt<Rest...>(record.*First);
  }
}

template <class Member>
struct RecordOfMember;
template <class Record, class T>
struct RecordOfMember<T Record::*> {
  using type = Record;
};
template <auto First, auto...>
struct FirstRecord {
  using type = typename RecordOfMember<decltype(First)>::type;
};
// The record a path of members starts from.
template <auto... Path>
using RecordOf = typename FirstRecord<Path...>::type;

// The type of the member a path leads to.
template <auto... Path>
using MemberType =
    std::remove_reference_t<decltype(MemberAt<Path...>(std::declval<RecordOf<Path...>&>()))>;

template <auto... Path>
std::string NameOfRecord() {
  return keldra::TypeName(typeid(RecordOf<Path...>));
}

template <auto... Path>
void Store(void* record, Value value) {
  auto& member = MemberAt<Path...>(*static_cast<RecordOf<Path...>*>(record));
  member = std::get<std::remove_reference_t<decltype(member)>>(std::move(value));
}

template <auto Convert, auto... Path>
void StoreConverted(void* record, Value value) {
  MemberAt<Path...>(*static_cast<RecordOf<Path...>*>(record)) =
      Convert(std::get<std::string>(value));
}

template <auto... Path>
void StoreEither(void* record, Value value) {
  bool& member = MemberAt<Path...>(*static_cast<RecordOf<Path...>*>(record));
  member = member || std::get<bool>(value);
}

}  // namespace bind

// The member the path leads to takes the parsed value.
template <auto... Path>
constexpr Binding Into() {
  return {.record = &kRecordTag<bind::RecordOf<Path...>>,
          .store = &bind::Store<Path...>,
          .holds = ValueIndexOf<bind::MemberType<Path...>>(),
          .record_name = &bind::NameOfRecord<Path...>};
}

// The member takes the text as set (see Binding::as_set).
template <auto... Path>
constexpr Binding AsSet() {
  return {.record = &kRecordTag<bind::RecordOf<Path...>>,
          .store = &bind::Store<Path...>,
          .as_set = true,
          .holds = ValueIndexOf<bind::MemberType<Path...>>(),
          .record_name = &bind::NameOfRecord<Path...>};
}

// For members whose owner reads the setting's text its own way.
template <auto Convert, auto... Path>
constexpr Binding Converted() {
  return {.record = &kRecordTag<bind::RecordOf<Path...>>,
          .store = &bind::StoreConverted<Convert, Path...>,
          .holds = ValueIndexOf<std::string>(),
          .record_name = &bind::NameOfRecord<Path...>};
}

// A flag that several variables can raise: set when any of their rows reads true.
template <auto... Path>
constexpr Binding Either() {
  return {.record = &kRecordTag<bind::RecordOf<Path...>>,
          .store = &bind::StoreEither<Path...>,
          .holds = ValueIndexOf<bool>(),
          .record_name = &bind::NameOfRecord<Path...>};
}

// Read by its user by name: see Binding.
inline constexpr Binding kUnbound{};

}  // namespace keldra::platform::settings
