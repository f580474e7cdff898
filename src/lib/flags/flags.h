#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace keldra::flags {

// "-h" or "-help" was given and no flag of that name is defined: the caller prints the usage and
// ends with status 0.
inline const Sentinel kErrHelp{"flag: help requested"};

// A set of single-dash command-line flags: "-name", "--name", "-name=value", "-name value" (not
// for booleans). Parsing stops at the first argument that is not a flag, or after "--".
class FlagSet {
 public:
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // The returned pointers stay valid for the life of the set.
  bool* Bool(std::string name, bool value, std::string usage);
  std::string* String(std::string name, std::string value, std::string usage);
  long long* Int(std::string name, long long value, std::string usage);
  // Duration text ("90s", "20m", "1h30m").
  std::chrono::nanoseconds* Duration(std::string name, std::chrono::nanoseconds value,
                                     std::string usage);

  // Parses the arguments (without the program name). Errors: kErrHelp, or a message naming the
  // flag ("flag provided but not defined: -x").
  Status Parse(const std::vector<std::string>& args);
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of <name>:" and one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  struct Flag;
  Flag* Find(std::string_view name);

  std::string name_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace keldra::flags
