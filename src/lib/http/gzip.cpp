/*
 * Decides whether an answer may be gzipped and does the compressing with zlib. ApplyGzip is the
 * entry for answers: it checks the request and response, then either replaces a whole body through
 * GzipCompress or hands a document stream the level to compress itself with. GzipCompress is a
 * single last Write on a GzipWriter, so whole bodies and pieces share one deflate loop. Headers
 * change only once compression is settled, which leaves a refused or failed answer as it was.
 */
#include "lib/http/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "lib/base/strings.h"

namespace keldra::http {

namespace {

// The quality of one Accept-Encoding element; 1 when none is given, 0 when unreadable.
double Quality(std::string_view params) {
  for (std::string_view p : strings::Split(params, ";")) {
    p = strings::Trim(p);
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      // strtod needs a terminated string, which a view into the header does not promise.
      std::string v(strings::Trim(p.substr(2)));
      char* end = nullptr;
      double q = std::strtod(v.c_str(), &end);
      // Without a leading number, as in "q=abc", the coding counts as refused.
      if (end == v.c_str()) return 0;
      return q;
    }
  }
  return 1;
}

}  // namespace

bool AcceptsGzip(const Request& req) {
  // Left unset, these mean "not listed", which differs from a listed quality of 0.
  std::optional<double> gzip, any;
  for (std::string_view header : req.headers.Values("Accept-Encoding")) {
    for (std::string_view element : strings::Split(header, ",")) {
      std::size_t semi = element.find(';');
      std::string coding = strings::ToLower(strings::Trim(element.substr(0, semi)));
      double q = semi == std::string_view::npos ? 1 : Quality(element.substr(semi + 1));
      if (coding == "gzip" || coding == "x-gzip") gzip = q;
      if (coding == "*") any = q;
    }
  }
  // An explicit "gzip;q=0" refuses gzip even when "*" would allow it.
  if (gzip) return *gzip > 0;
  return any && *any > 0;
}

Result<std::string> GzipCompress(std::string_view data, int level) {
  // zlib counts its input in 32 bits: a larger body would be cut short without a word.
  if (data.size() > std::numeric_limits<uInt>::max()) return Failf("gzip: body too large");
  // An unusable level is reported here, before any output exists.
  auto writer = GzipWriter::New(level);
  if (!writer) return Fail(writer.error());
  std::string out;
  if (auto st = (*writer)->Write(data, out, true); !st) return Fail(st.error());
  return out;
}

Result<std::string> GzipDecompress(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Failf("gzip: cannot start decompressor");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // Each turn empties one 16 KB buffer into out, including the turn that ends the stream. Input
  // that runs out early stops the loop with Z_BUF_ERROR.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  // zlib reports Z_STREAM_END only after the checksum and length in the gzip trailer have matched,
  // so partial output is not returned as a success.
  if (rc != Z_STREAM_END) return Failf("gzip: corrupt or truncated data");
  return out;
}

// Lives on the heap at a fixed address, because zlib's internal state points back to its z_stream;
// moving the struct after deflateInit2 would break later calls.
struct GzipWriter::State {
  z_stream zs{};
};

GzipWriter::GzipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Relies on New building a writer only after deflateInit2 succeeded, so there is a started stream
// to end.
GzipWriter::~GzipWriter() { deflateEnd(&state_->zs); }

Result<std::unique_ptr<GzipWriter>> GzipWriter::New(int level) {
  auto state = std::make_unique<State>();
  // 15 window bits plus 16 asks zlib for the gzip wrapper rather than raw zlib.
  if (deflateInit2(&state->zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Failf("gzip: cannot start compressor at level {}", level);
  }
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<GzipWriter>(new GzipWriter(std::move(state)));
}

// Runs deflate until this piece is consumed or, for the last one, until the trailer is out. Output
// is appended, so what out already holds is kept.
Status GzipWriter::Write(std::string_view data, std::string& out, bool last) {
  if (data.size() > std::numeric_limits<uInt>::max()) return Failf("gzip: piece too large");
  z_stream& zs = state_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  // With Z_NO_FLUSH zlib may hold input back, so a successful call can append nothing.
  const int flush = last ? Z_FINISH : Z_NO_FLUSH;
  for (;;) {
    // Output grows in the caller's buffer, which it keeps between pieces.
    const std::size_t used = out.size();
    // Sized for the input still left, with a floor: 100 bytes of input still get 4096 of room. The
    // unused part is trimmed after deflate.
    const std::size_t room = std::max<std::size_t>(deflateBound(&zs, zs.avail_in) + 64, 4096);
    out.resize(used + room);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&zs, flush);
    out.resize(used + room - zs.avail_out);
    if (rc == Z_STREAM_END) return Ok();
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Failf("gzip: compression failed ({})", rc);
    // Tested before the stall check, since an empty piece that is not the last makes deflate
    // return Z_BUF_ERROR with room to spare, and that is no failure.
    if (!last && zs.avail_in == 0) return Ok();
    // With the room used up, Z_BUF_ERROR only asks for another turn; with room left, no turn would
    // get further.
    if (rc == Z_BUF_ERROR && zs.avail_out != 0) return Failf("gzip: compression stalled");
  }
}

namespace {

void AddGzipHeaders(Response& resp) {
  resp.headers.Set("Content-Encoding", "gzip");
  bool has_vary = false;
  for (std::string_view v : resp.headers.Values("Vary")) {
    for (std::string_view item : strings::Split(v, ",")) {
      if (EqualsIgnoreCase(strings::Trim(item), "Accept-Encoding")) has_vary = true;
    }
  }
  // Added rather than set, so a "Vary: Origin" from the handler survives.
  if (!has_vary) resp.headers.Add("Vary", "Accept-Encoding");
  // A Content-Length from the handler described the plain body.
  resp.headers.Remove("Content-Length");
}

}  // namespace

bool ApplyGzip(const Request& req, Response& resp, bool skip, int level) {
  if (skip) return false;
  if (resp.Streaming() ? !resp.stream->Document() : resp.body.empty()) return false;
  // A byte range refers to the plain file; compressing it would garble what Content-Range says.
  if (resp.status == 206 || resp.status == 204 || resp.status == 304) return false;
  // A body that is already encoded would otherwise be wrapped in a second coding.
  if (resp.headers.Has("Content-Encoding") || !AcceptsGzip(req)) return false;
  if (resp.Streaming()) {
    // Nothing is compressed here; the stream's producer does it at this level while sending.
    resp.stream->UseGzip(level);
  } else {
    auto compressed = GzipCompress(resp.body, level);
    // On failure the plain body goes out with its headers untouched.
    if (!compressed) return false;
    resp.body = std::move(*compressed);
  }
  AddGzipHeaders(resp);
  return true;
}

}  // namespace keldra::http
