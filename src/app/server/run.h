#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keldra::app::server {

// The server's whole life: flags, configuration, logger, database, serving HTTP and HTTPS on one
// port until told to stop, then an orderly shut-down. `args` are the arguments after the
// program name. Returns the process's exit status.
int Run(const std::string& program, const std::vector<std::string>& args);

// Asks a running (or about to run) Run to shut down. Never blocks; a request already waiting
// makes a second one a no-op. Safe from any thread.
void RequestStop();

// The exit status of a server that ended for its service manager to start it again: the
// package's unit restarts on it (RestartForceExitStatus=), and its pre-start step installs a
// staged release first.
inline constexpr int kRestartExitStatus = 75;

// Asks a running Run to shut down in order and return kRestartExitStatus. Never blocks.
void RequestRestart();

// The address to listen on: ADDR trimmed; ":8080" when empty; ":<value>" for a bare port.
std::string listenAddr(std::string_view addr);

// The server's data directory, under which every subsystem keeps its files (the certificate
// authority's node certificate, the gateway's, the mesh runtime's, the reset secret): the
// configured `server_data_dir` (KELDRA_DATA_DIR) as it is when set, else /app/data inside a
// container, else ./data. `root` is the file system root for the container check ("/" in the
// server).
std::string serverDataDirFor(const std::string& server_data_dir, const std::string& root = "/");

}  // namespace keldra::app::server
