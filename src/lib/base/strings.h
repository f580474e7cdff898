#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace keldra::strings {

// White space as the configuration and file formats understand it: blanks, tabs, line breaks.
// Inline: parsers of /proc files call it for every byte.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
std::string_view Trim(std::string_view s);
std::string_view TrimLeft(std::string_view s);
std::string_view TrimRight(std::string_view s);
std::string ToLower(std::string_view s);
// A sent word as checks compare it: trimmed and lower-cased.
std::string LowerTrimmed(std::string_view s);
// All pieces between separators, empty ones included ("a::b" gives "a", "", "b").
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
// Trims each piece and drops the empty ones.
std::vector<std::string> SplitList(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool Contains(std::string_view s, std::string_view part);
// Whether a text holds a carriage return or a line feed, which no header, request line or line of
// a written file may take from outside.
bool HasLineBreak(std::string_view s);
// The text in double quotes, with quotes, backslashes and control bytes escapes ("\n", "\x01"),
// as messages quote names that came from outside.
std::string Quoted(std::string_view text);

// The code point of the UTF-8 sequence at byte `i` and its length in bytes. A byte that starts
// no valid sequence (a stray continuation byte, a cut or overlong form, a surrogate) reads as
// one unit with code point -1.
struct Rune {
  long cp;
  std::size_t len;
};
Rune DecodeRune(std::string_view s, std::size_t i);

}  // namespace keldra::strings
