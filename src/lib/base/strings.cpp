/*
 * Provides text helpers that trim, split, join, quote and decode bytes. The trimming functions and
 * Split return views into the caller's text, which must outlive them, while SplitList and the
 * others that build text return copies. Nothing here depends on the locale beyond what IsSpace
 * does.
 */
#include "lib/base/strings.h"

#include <fmt/format.h>

namespace keldra::strings {

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string LowerTrimmed(std::string_view s) { return ToLower(Trim(s)); }

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // Searching for an empty separator would match at start forever without advancing.
  if (sep.empty()) {
    out.push_back(s);
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The rest is added even when empty, so "a," gives "a" and "", and an empty text gives one
      // empty part.
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// Unlike Split, drops blank parts: " a, ,b " with "," gives "a" and "b".
std::vector<std::string> SplitList(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  for (std::string_view part : Split(Trim(s), sep)) {
    part = Trim(part);
    if (!part.empty()) out.emplace_back(part);
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::size_t size = parts.empty() ? 0 : sep.size() * (parts.size() - 1);
  for (const std::string& p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // As a signed char, a byte from 0x80 up would be negative and pass for a control character
    // below; unsigned, it is copied unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Requires i < s.size(). Malformed input gives the value -1 with length 1, so a caller can step
// over one byte and go on.
Rune DecodeRune(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // The lead byte sets the length. C0 and C1 could only start overlong forms, and F5 upwards would
  // exceed U+10FFFF, so these get 0, as do stray continuation bytes.
  std::size_t len = b >= 0xF0 && b < 0xF5   ? 4
                    : b >= 0xE0 && b < 0xF0 ? 3
                    : b >= 0xC2 && b < 0xE0 ? 2
                                            : 0;
  if (len == 0 || i + len > s.size()) return {-1, 1};
  // The mask keeps the lead byte's payload, 0x0F for three bytes. E2 82 AC goes from 0x2 to 0x82
  // to 0x20AC, the euro sign.
  long cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects what the lead byte alone cannot rule out: overlong forms such as E0 80 80, surrogates,
  // and values past U+10FFFF. Two-byte forms need no check, since C2 already starts at 0x80.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {-1, 1};
  }
  return {cp, len};
}

}  // namespace keldra::strings
