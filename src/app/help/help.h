#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace keldra::app::help {

// The command-line help screen: fixed text around an entry for each declared setting that
// carries one. Nothing on it depends on what the environment holds.
std::string_view Text();

// The screen's block of variable entries, section by section, built from the declared settings.
std::string Variables();

// The example values the help screen shows for JWT_SECRET and REFRESH_SECRET. Anyone can read
// them, so they must never protect anything: callers refuse them as secrets.
std::vector<std::string> ExampleSecrets();

// Writes the help screen to out.
void Show(std::ostream& out);

// Writes the help screen and a line break to standard output, then ends the process with status 0.
[[noreturn]] void ShowAndExit();

}  // namespace keldra::app::help
