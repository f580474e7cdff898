#pragma once

#include <memory>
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

// One gzip member written piece by piece, for an answer that is compressed while it is sent.
// What Write hands back so far may be cut anywhere; all of it together, after the last piece,
// is what GzipCompress gives for the whole input.
class GzipWriter {
 public:
  static Result<std::unique_ptr<GzipWriter>> New(int level = kDefaultCompression);
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  ~GzipWriter();

  // Compresses data and appends whatever output is ready to out; with last, also the rest and
  // the gzip trailer. No Write may follow the last one.
  Status Write(std::string_view data, std::string& out, bool last);

 private:
  struct State;
  explicit GzipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Compresses the answer's body in place when that is worthwhile and allowed: never when skip is
// set, the client does not accept gzip, the answer is a byte range, has no body, or already
// carries a Content-Encoding; of streams only documents (EventStream::MarkDocument), which are
// given the level to compress themselves at. A compressed answer gets Content-Encoding "gzip"
// and Vary "Accept-Encoding". Returns whether it compressed.
bool ApplyGzip(const Request& req, Response& resp, bool skip = false,
               int level = kDefaultCompression);

}  // namespace keldra::http
