#pragma once

#include <string_view>

#include "lib/base/result.h"

namespace keldra::httpclient {

// For a program that connects on its own (restic to an S3 or SFTP repository): resolves the
// host of an authority ("host", "host:port", "[v6]:port"; the address in any spelling a URL may
// use) and fails with kErrAddressRefused, naming the address, when one of its addresses is
// refused by NotLinkLocalOrMetadata. A name that does not resolve passes: the program's own
// connection fails then.
Status CheckHostAddresses(std::string_view authority);

}  // namespace keldra::httpclient
