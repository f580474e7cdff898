#pragma once

#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"

namespace keldra::platform::setup {

// Opens a PostgreSQL connection with the given connection text and asks it one query, giving up
// after 5 s (or the context's earlier deadline); the driver's failure text is returned as it is.
Status TestPostgresDSN(const Context& ctx, std::string_view dsn);

}  // namespace keldra::platform::setup
