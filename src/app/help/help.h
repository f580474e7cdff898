#pragma once

#include <ostream>
#include <string_view>

namespace keldra::app::help {

// The command-line help screen. It is fixed text rather than something assembled from the
// configuration code, so that it reads well and stays the same whatever the environment holds.
std::string_view Text();

// Writes the help screen to out.
void Show(std::ostream& out);

// Writes the help screen and a line break to standard output, then ends the process with status 0.
[[noreturn]] void ShowAndExit();

}  // namespace keldra::app::help
