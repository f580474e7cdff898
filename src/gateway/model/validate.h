#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/crypto/bcrypt.h"

// What a route's values must look like before they are stored, and before the proxy files name
// them: the files write host names, ids and addresses into rule texts and object names, where a
// stray back-quote, blank or parenthesis would widen a rule or break every route at once.
namespace keldra::gateway {

struct Route;

// A route or block id as the gateway makes them (lower-case hexadecimal, 12 characters); object
// names and their ordering are built from it, so it must hold nothing but [0-9a-z] (no "-").
bool ValidID(std::string_view id);

// A DNS host name in ASCII: labels of letters, digits and "-" (not at either end), 1 to 63
// characters each, at most 253 in all, no trailing dot. With `wildcard`, a leading "*." is
// allowed too. Upper case is accepted (host names compare without case).
bool ValidHostname(std::string_view name, bool wildcard = false);

// An upstream host: a host name (container names may hold "_"), an IPv4 address, or an IPv6
// address with or without brackets. Never a scheme, a port or a path.
bool ValidTargetHost(std::string_view host);

// A port a route may listen on or forward to: 1 to 65535.
bool ValidPort(std::int64_t port);

// The host as it stands in a URL or an address with a port: an IPv6 address in brackets.
std::string HostForAddress(std::string_view host);

// One further upstream, "host:port" ("[v6]:port" for an IPv6 address).
bool ValidServer(std::string_view server);

// The basic-authentication lines of a route: each "user:hash", the user without blanks or
// colons, the hash one the proxy checks (bcrypt "$2a$"/"$2b$"/"$2y$", "$apr1$", "{SHA}"). A
// password in the clear is no hash and is refused.
bool ValidBasicAuthUsers(std::string_view text);

// Why a text may not be written into a proxy file, or empty when it may. The proxy reads its
// files as YAML and runs them through Go templates first, so a text must be UTF-8 without
// control characters (TAB allowed; line feed and carriage return too where `lines`, for the
// line lists whose lines the files write apart), without U+FFFE and U+FFFF, and without "{{" or
// "}}", which would break the whole directory or, as `{{ env "X" }}`, print the proxy's
// environment into a header.
std::string UnwritableText(std::string_view text, bool lines = false);

// The first text member of the route that may not be written into a proxy file, as its JSON
// name and the reason ("name holds a control character (U+0007)"); empty when every one may.
std::string UnwritableMember(const Route& route);

// The text as a comment of a proxy file may hold it: bytes that are not UTF-8 become U+FFFD,
// control characters and non-characters blanks, and "{{" / "}}" get a blank between the braces.
std::string CommentSafe(std::string_view text);

// The stored line of a user whose password an administrator gave: the user, ":" and a bcrypt
// hash of the password.
Result<std::string> HashBasicAuthUser(std::string_view user, std::string_view password,
                                      int cost = crypto::kBcryptCost);

}  // namespace keldra::gateway
