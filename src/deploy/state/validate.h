#pragma once

#include <string_view>

#include "deploy/state/desired_state.h"
#include "lib/base/result.h"

// The checks a value passes before it enters the desired state. The compose file is built from
// these values, so a value the checks let through can change only what it names: never add a
// key, a service, a mount or a command argument.
namespace keldra::deploy {

// Every refusal below is this sentinel, with the value and the rule in its message.
inline constexpr Sentinel kErrInvalidValue("invalid value for the deployment");

// A published port as text: a whole number from 1 to 65535, blanks around allowed.
Status ValidatePortText(std::string_view what, std::string_view port);
// A dotted IPv4 address.
Status ValidateIPv4(std::string_view address);
// A container image reference: [registry[:port]/]path[:tag][@digest], lowercase path components.
Status ValidateImageReference(std::string_view image);
// A host name of letters, digits and hyphens in dot-separated labels (no port, no colon).
Status ValidateHostName(std::string_view what, std::string_view name);
// An absolute host path without ".." components, control characters or the characters that
// a compose volume entry or its interpolation gives a meaning (":", ",", "$", quotes).
Status ValidateHostPath(std::string_view what, std::string_view path);
// The database members of a request: the mode, the DSN (no control characters), and for a
// managed database a name and user that PostgreSQL takes as plain identifiers.
Status ValidateDatabase(std::string_view mode, std::string_view dsn, const DBProvision& db);
// A contact address for the certificate authority: local part and domain of plain characters
// (no quotes, blanks or template braces), as it is written into the proxy's settings.
Status ValidateACMEEmail(std::string_view email);
Status ValidateGateway(const GatewayProvision& gateway);
Status ValidateNetBird(const NetBirdProvision& netbird);

}  // namespace keldra::deploy
