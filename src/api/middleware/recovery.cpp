#include <exception>
#include <sstream>
#include <typeinfo>

#include "api/middleware/middleware.h"
#include "lib/base/type_name.h"

namespace keldra::api::middleware {

namespace {

// Drops whatever the failed request had produced, keeping the headers the outer layers set
// (security and caching rules hold for a failure too) but not those describing the lost body.
void AnswerInternalError(http::Response& resp) {
  if (resp.stream) {
    // Ending the stream runs its close callbacks, so a subscriber does not leak.
    resp.stream->Finish();
    resp.stream.reset();
  }
  resp.status = 500;
  resp.body.clear();
  for (std::string_view name : {"Content-Type", "Content-Encoding", "Content-Length",
                                "Content-Range", "Content-Disposition"}) {
    resp.headers.Remove(name);
  }
}

void Report(std::ostream& out, const http::Request& req, std::string_view what) {
  std::ostringstream line;
  line << "[Recovery] panic recovered: " << req.method << ' ' << req.path << ": " << what << '\n';
  // One write, so reports of concurrent requests do not interleave.
  out << line.str() << std::flush;
}

}  // namespace

http::Middleware Recovery(std::ostream& out) {
  return [&out](http::Request& req, http::Response& resp, const http::Next& next) {
    try {
      next();
    } catch (const std::exception& e) {
      Report(out, req, TypeName(typeid(e)) + ": " + e.what());
      AnswerInternalError(resp);
    } catch (...) {
      Report(out, req, "non-standard exception");
      AnswerInternalError(resp);
    }
  };
}

}  // namespace keldra::api::middleware
