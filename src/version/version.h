#pragma once

#include <string>

namespace keldra::version {

// The release number built in. The configuration may replace it with KELDRA_BUILD_VERSION
// (see Resolve).
const std::string& BuiltIn();
// Short source revision of the build, "unknown" outside a checkout.
const std::string& Commit();
// The build's UTC time, RFC 3339 with a Z suffix.
const std::string& BuildTime();
// "docker" inside a container, else "native"; decided anew on each call.
std::string Deployment();

// The version that KELDRA_BUILD_VERSION would give: the trimmed value without one leading "v"
// when it is at most 64 characters of N.N.N with an optional -/+ suffix, else the built-in one.
std::string Resolve(const char* env_value);

}  // namespace keldra::version
