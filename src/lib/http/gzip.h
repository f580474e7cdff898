#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/http/request.h"

namespace keldra::http {

// zlib's levels: -1 is its default trade-off, 1 fastest, 9 smallest.
inline constexpr int kDefaultCompression = -1;

// True when Accept-Encoding lists gzip (or "*") with a non-zero quality.
bool AcceptsGzip(const Request& req);

Result<std::string> GzipCompress(std::string_view data, int level = kDefaultCompression);
Result<std::string> GzipDecompress(std::string_view data);

// Compresses the answer's body in place when that is worthwhile and allowed: never when skip is
// set, the client does not accept gzip, the answer is a stream, a byte range, has no body, or
// already carries a Content-Encoding. A compressed answer gets Content-Encoding "gzip" and Vary
// "Accept-Encoding". Returns whether it compressed.
bool ApplyGzip(const Request& req, Response& resp, bool skip = false,
               int level = kDefaultCompression);

}  // namespace keldra::http
