/*
 * Defines typed command-line flags and fills them from an argument list. Bool, String, Int and
 * Duration each register a flag and hand back a pointer to its value; Parse later writes through
 * the same storage, so callers register first, parse next and read the pointers last. Parse looks
 * names up with Find and leaves the conversion of text to Flag::Set. Whatever follows the flags is
 * kept for Args, and Usage prints the registered defaults, not the parsed values.
 */
#include "lib/flags/flags.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <variant>

#include "lib/base/duration.h"

namespace keldra::flags {

// One registered flag. The value sits in its own heap allocation, so the pointer given to the
// caller stays good while the Flag is moved and the list grows. The alternative held by the
// variant is the flag's type and is fixed at registration.
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::string default_text;
  std::variant<std::unique_ptr<bool>, std::unique_ptr<std::string>, std::unique_ptr<long long>,
               std::unique_ptr<std::chrono::nanoseconds>>
      value;

  bool IsBool() const { return std::holds_alternative<std::unique_ptr<bool>>(value); }

  // Sets the flag from text; false when the text does not fit the flag's type.
  bool Set(std::string_view text) {
    if (auto* b = std::get_if<std::unique_ptr<bool>>(&value)) {
      if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
          text == "True") {
        **b = true;
      } else if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
                 text == "False") {
        **b = false;
      } else {
        return false;
      }
      return true;
    }
    if (auto* s = std::get_if<std::unique_ptr<std::string>>(&value)) {
      (*s)->assign(text);
      return true;
    }
    if (auto* d = std::get_if<std::unique_ptr<std::chrono::nanoseconds>>(&value)) {
      auto parsed = ParseDuration(text);
      if (!parsed) return false;
      **d = *parsed;
      return true;
    }
    auto& i = std::get<std::unique_ptr<long long>>(value);
    long long parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The number must use up the whole text: "12x" stops early and fails, as do an empty text and
    // a value too large for long long.
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    *i = parsed;
    return true;
  }
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
// Defined here because destroying the flags needs the complete Flag, which the header only
// declares.
FlagSet::~FlagSet() = default;

bool* FlagSet::Bool(std::string name, bool value, std::string usage) {
  auto flag = std::make_unique<Flag>(Flag{std::move(name), std::move(usage),
                                          value ? "true" : "false", std::make_unique<bool>(value)});
  bool* out = std::get<std::unique_ptr<bool>>(flag->value).get();
  flags_.push_back(std::move(flag));
  return out;
}

std::string* FlagSet::String(std::string name, std::string value, std::string usage) {
  // The value is copied twice, as the default text for Usage and as the storage that Parse
  // overwrites.
  auto flag = std::make_unique<Flag>(
      Flag{std::move(name), std::move(usage), value, std::make_unique<std::string>(value)});
  std::string* out = std::get<std::unique_ptr<std::string>>(flag->value).get();
  flags_.push_back(std::move(flag));
  return out;
}

long long* FlagSet::Int(std::string name, long long value, std::string usage) {
  auto flag = std::make_unique<Flag>(Flag{std::move(name), std::move(usage), std::to_string(value),
                                          std::make_unique<long long>(value)});
  long long* out = std::get<std::unique_ptr<long long>>(flag->value).get();
  flags_.push_back(std::move(flag));
  return out;
}

std::chrono::nanoseconds* FlagSet::Duration(std::string name, std::chrono::nanoseconds value,
                                            std::string usage) {
  auto flag = std::make_unique<Flag>(Flag{std::move(name), std::move(usage), FormatDuration(value),
                                          std::make_unique<std::chrono::nanoseconds>(value)});
  auto* out = std::get<std::unique_ptr<std::chrono::nanoseconds>>(flag->value).get();
  flags_.push_back(std::move(flag));
  return out;
}

// Searches in order of registration, so the first of two flags with the same name is the one
// found.
FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  // A failed parse leaves Args empty, but flags set before the failing argument keep their new
  // values. Flags that are not mentioned keep what they held, also across repeated calls.
  rest_.clear();
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" and an empty argument count as ordinary arguments and end the flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failf("bad flag syntax: {}", arg);
    }
    std::optional<std::string_view> inline_value;
    // Only the first '=' splits, so "-name=a=b" gives the value "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    Flag* flag = Find(name);
    if (flag == nullptr) {
      // Reached only when no such flag is registered, so a program may define its own -help or -h.
      if (name == "help" || name == "h") return Fail(kErrHelp);
      return Failf("flag provided but not defined: -{}", name);
    }
    if (flag->IsBool()) {
      if (!flag->Set(inline_value.value_or("true"))) {
        // Dereferencing is valid here: without an inline value the text is "true", which Set
        // accepts, so a failure implies that one was given.
        return Failf("invalid boolean value \"{}\" for -{}", *inline_value, name);
      }
      continue;
    }
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, which lets "-n -4" pass a negative
      // number.
      value = args[++i];
    } else {
      return Failf("flag needs an argument: -{}", name);
    }
    if (!flag->Set(value)) return Failf("invalid value \"{}\" for flag -{}", value, name);
  }
  // i is the first argument not consumed; it equals the size when all were flags, which leaves the
  // rest empty.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(f.get());
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (!f->IsBool()) out += " value";
    out += "\n    \t" + f->usage;
    // Defaults that amount to "nothing" are left out of the text.
    bool zero = f->default_text.empty() || f->default_text == "false" || f->default_text == "0" ||
                f->default_text == "0s";
    if (!zero) out += " (default " + f->default_text + ")";
    out += "\n";
  }
  return out;
}

}  // namespace keldra::flags
