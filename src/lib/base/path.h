#pragma once

#include <string>
#include <string_view>

namespace keldra::path {

// The shortest lexical equivalent of a slash-separated path: repeated slashes, "." elements and
// "dir/.." pairs removed, no trailing slash; "" becomes ".".
std::string Clean(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string Join(std::string_view a, std::string_view b);
bool IsAbs(std::string_view p);
bool Exists(const std::string& p);
// Whether p names a directory (following links).
bool IsDir(const std::string& p);

}  // namespace keldra::path
