#pragma once

#include <string>

namespace keldra::version {

// The release number: the built-in one, or KELDRA_BUILD_VERSION when that holds an acceptable
// release number (read once from the process environment, before any env file is loaded).
const std::string& Get();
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
