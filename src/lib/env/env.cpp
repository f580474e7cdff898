/*
 * Reads and changes the process environment, finds programs through PATH, and loads env files into
 * the environment. A file passes through three stages: LoadEnvFile reads it whole, ParseEnvFile
 * splits it into lines, and ParseLine turns one line into a key and a value. Variables are set
 * only after the last line has parsed, so a malformed file leaves the environment as it was. The
 * environment is shared by the whole process, so a change made here is seen by every later lookup.
 */
#include "lib/env/env.h"
#include "lib/env/search_path.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/base/strings.h"

namespace keldra::env {

std::string Get(std::string_view name) { return Lookup(name).value_or(std::string()); }

std::optional<std::string> Lookup(std::string_view name) {
  // A view need not end in a NUL, which getenv requires, hence the temporary string.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  // Copied at once, since a later setenv or unsetenv may invalidate what getenv returned.
  return std::string(v);
}

void Set(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void Unset(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

std::string FindExecutable(std::string_view name) {
  // A name with a slash is already a path and is not looked up, even when it points at an
  // executable.
  if (name.empty() || name.find('/') != std::string_view::npos) return "";
  // The pieces are views into this string, which must outlive the loop.
  const std::string path = Get("PATH");
  for (std::string_view dir : strings::Split(path, ":")) {
    // An empty entry is skipped, not read as the working directory: "::b:" searches b alone.
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    struct stat st {};
    // The regular-file test is needed because X_OK also succeeds on a directory that may be
    // searched. stat follows symbolic links, so a link to an executable counts.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

namespace {

bool IsKeyStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsKeyChar(char c) { return IsKeyStart(c) || (c >= '0' && c <= '9') || c == '.'; }

// Parses one non-blank, non-comment line into key and value; returns an error text on failure.
std::optional<std::string> ParseLine(std::string_view line, std::string& key, std::string& value) {
  line = strings::Trim(line);
  // White space must follow the word, so "export=1" still defines a variable called export.
  if (line.starts_with("export") && line.size() > 6 && strings::IsSpace(line[6])) {
    line = strings::TrimLeft(line.substr(6));
  }
  std::size_t n = 0;
  if (line.empty() || !IsKeyStart(line[0])) return "expected a variable name";
  while (n < line.size() && IsKeyChar(line[n])) ++n;
  key.assign(line.substr(0, n));
  std::string_view rest = strings::TrimLeft(line.substr(n));
  // A colon separates as well as an equals sign, and white space may stand on either side: "KEY :
  // x" gives KEY the value x.
  if (rest.empty() || (rest.front() != '=' && rest.front() != ':')) {
    return "expected '=' after " + key;
  }
  rest = strings::TrimLeft(rest.substr(1));
  value.clear();
  // Nothing after the separator is a valid empty value; nullopt here means that there is no
  // problem to report.
  if (rest.empty()) return std::nullopt;

  char quote = rest.front();
  if (quote == '\'' || quote == '"') {
    std::size_t i = 1;
    bool closed = false;
    for (; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == quote) {
        // The shell's way of putting a quote inside single quotes: close, escaped quote, reopen.
        if (quote == '\'' && rest.substr(i + 1).starts_with("\\''")) {
          value.push_back('\'');
          i += 3;
          continue;
        }
        closed = true;
        ++i;
        break;
      }
      // Escapes exist only in double quotes. A backslash that ends the line has nothing to escape
      // and is kept as text, after which the value is reported as unterminated.
      if (quote == '"' && c == '\\' && i + 1 < rest.size()) {
        char e = rest[++i];
        switch (e) {
          case 'n':
            value.push_back('\n');
            break;
          case 'r':
            value.push_back('\r');
            break;
          case 't':
            value.push_back('\t');
            break;
          case '"':
          case '\\':
          case '$':
          case '\'':
            value.push_back(e);
            break;
          default:
            // An unknown escape keeps its backslash, so \d stays two characters.
            value.push_back('\\');
            value.push_back(e);
        }
        continue;
      }
      value.push_back(c);
    }
    if (!closed) return std::string("unterminated quoted value of ") + key;
    // Here i is one past the closing quote, and only white space or a comment may follow.
    std::string_view tail = strings::TrimLeft(rest.substr(i));
    if (!tail.empty() && tail.front() != '#')
      return "unexpected text after the quoted value of " + key;
    return std::nullopt;
  }

  // Unquoted: a '#' preceded by white space starts a comment.
  std::size_t cut = rest.size();
  // The scan starts at 1 because a '#' needs a character before it: "abc#def" and a leading "#x"
  // stay whole, while "a  # b" is cut to "a".
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] == '#' && strings::IsSpace(rest[i - 1])) {
      cut = i;
      break;
    }
  }
  value.assign(strings::TrimRight(rest.substr(0, cut)));
  return std::nullopt;
}

}  // namespace

Result<Entries> ParseEnvFile(std::string_view text, std::string_view source) {
  Entries entries;
  std::size_t line_no = 0;
  for (std::string_view line : strings::Split(text, "\n")) {
    // Blank and comment lines are counted too, so the number in an error matches the file.
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = strings::Trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    std::string key, value;
    if (auto problem = ParseLine(trimmed, key, value)) {
      return Failf("{}:{}: {}", source, line_no, *problem);
    }
    entries.emplace_back(std::move(key), std::move(value));
  }
  return entries;
}

Status LoadEnvFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is read right after the failed open, before another call can change it.
    if (errno == ENOENT) return Ok();
    return Failf("{}: {}", path, std::strerror(errno));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Failf("{}: read failed", path);
  auto entries = ParseEnvFile(buf.str(), path);
  if (!entries) return Fail(entries.error());
  // Decide what the environment already holds before setting anything, so that a key repeated
  // in the file takes its last value.
  std::vector<bool> held;
  held.reserve(entries->size());
  for (const auto& entry : *entries) held.push_back(Lookup(entry.first).has_value());
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if (!held[i]) Set((*entries)[i].first, (*entries)[i].second);
  }
  return Ok();
}

std::vector<std::string> All() {
  std::vector<std::string> out;
  // The array ends with a null entry, and environ itself can be null once the environment has been
  // cleared.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace keldra::env
