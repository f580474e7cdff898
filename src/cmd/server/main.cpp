/*
 * Hands the arguments to Dispatch and flushes standard output before returning its status.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/server/dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int status = keldra::cmd::Dispatch(args);
  std::fflush(stdout);
  return status;
}
