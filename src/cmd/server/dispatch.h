#pragma once

#include <string>
#include <vector>

namespace keldra::cmd {

// Runs the mode named by the first argument: a one-shot command, the controller, the service
// runner, or the server (no argument, or any word that names no mode). Returns the exit status.
int Dispatch(const std::vector<std::string>& argv);

// The mode word that the arguments select, or "" for the server.
std::string ModeOf(const std::vector<std::string>& argv);

// Every mode word, in the order they are tried.
std::vector<std::string> ModeWords();

}  // namespace keldra::cmd
