#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace keldra::app::help {

// The command-line help screen. It is fixed text rather than something assembled from the
// configuration code, so that it reads well and stays the same whatever the environment holds.
std::string_view Text();

// The example values the help screen shows for JWT_SECRET and REFRESH_SECRET. Anyone can read
// them, so they must never protect anything: callers refuse them as secrets.
std::vector<std::string> ExampleSecrets();

// Writes the help screen to out.
void Show(std::ostream& out);

// Writes the help screen and a line break to standard output, then ends the process with status 0.
[[noreturn]] void ShowAndExit();

}  // namespace keldra::app::help
