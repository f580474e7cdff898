#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

#include "lib/base/result.h"

// The refusal every input check of the gateway answers with, and the ids the gateway makes.
namespace keldra::gateway::engine {

// Every refusal of an administrator's input wraps this; its text reads "validation error: "
// and the reason, and the endpoints answer it 400.
inline const Sentinel kErrValidation{"validation error"};

// A refusal with the given reason.
Error Invalid(std::string reason);

template <typename... Args>
std::unexpected<Error> Invalidf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Invalid(fmt::format(format, std::forward<Args>(args)...)));
}

// A new route or block id: 12 lowercase hexadecimal characters from 6 random bytes.
Result<std::string> NewRouteID();

}  // namespace keldra::gateway::engine
