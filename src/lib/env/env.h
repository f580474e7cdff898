#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"

namespace keldra::env {

// The value of a process environment variable; unset gives the empty string.
std::string Get(std::string_view name);
// The value when the variable is set (possibly to the empty string).
std::optional<std::string> Lookup(std::string_view name);
void Set(std::string_view name, std::string_view value);
void Unset(std::string_view name);
// The whole process environment as "NAME=value" entries, for the environment of a child
// process, which inherits this one's.
std::vector<std::string> All();

using Entries = std::vector<std::pair<std::string, std::string>>;

// Parses env-file text: lines of KEY=VALUE, blank lines and '#' comments, an optional "export"
// prefix, values in single quotes (taken literally) or double quotes (with \n, \t, \", \\ and
// \$ escapes), and unquoted values trimmed and cut at a " #" comment. Nothing is expanded. The
// error of a malformed line names `source` and the line number.
Result<Entries> ParseEnvFile(std::string_view text, std::string_view source);

// Reads the file at `path` and sets each of its keys in the process environment unless the
// environment already holds it (an empty value counts as held). A file that cannot be parsed sets
// nothing and returns the parse error; a missing file is no error and sets nothing.
Status LoadEnvFile(const std::string& path);

}  // namespace keldra::env
