#pragma once

#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"

namespace keldra::platform::setup {

// Opens a PostgreSQL connection with the given connection text and asks it one query, giving up
// after 5 s (or the context's earlier deadline); the driver's failure text is returned as it is.
// A host that is, or resolves to, a link-local or metadata address is not dialled: the error
// wraps httpclient::kErrAddressRefused.
Status TestPostgresDSN(const Context& ctx, std::string_view dsn);

}  // namespace keldra::platform::setup
