/*
 * Answers GET and HEAD requests from a set of files held in memory, with caching and single-range
 * support. FileSet::Add fills in a content type and an entity tag where the caller gives none, so
 * both are ready before a request arrives. The handler from StaticHandler turns a route parameter
 * into a key, looks it up with Find and passes a hit to ServeFile. ServeFile settles the method
 * first, then If-None-Match, then If-Range and Range, and each step can end the answer or change
 * what the next one sees.
 */
#include "lib/http/static_files.h"

#include <openssl/evp.h>

#include <charconv>
#include <optional>

#include "lib/base/strings.h"

namespace keldra::http {

namespace {

// Hashes the content with SHA-256, so equal bytes give equal tags across restarts. The result is
// 34 characters: 16 digest bytes as 32 hex digits, plus the two quotes that belong to an entity
// tag.
std::string StrongETag(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Half the digest is plenty to tell versions of one file apart and keeps headers short.
  for (unsigned int i = 0; i < 16 && i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  out.push_back('"');
  return out;
}

// If-None-Match compares weakly: a W/ prefix on either side does not prevent a match.
bool ETagListMatches(std::string_view header, std::string_view etag) {
  for (std::string_view candidate : strings::Split(header, ",")) {
    candidate = strings::Trim(candidate);
    if (candidate == "*") return true;
    if (candidate.starts_with("W/")) candidate.remove_prefix(2);
    // The quotes are part of the comparison on both sides, so a bare abc does not match "abc".
    if (candidate == etag) return true;
  }
  return false;
}

// Reads a whole decimal number or nothing. A sign, trailing characters as in "12x", or a value too
// large for size_t gives nullopt, which ParseRange turns into serving the whole file.
std::optional<std::size_t> ParseSize(std::string_view s) {
  s = strings::Trim(s);
  if (s.empty()) return std::nullopt;
  std::size_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Both ends are inclusive offsets, so the length is last - first + 1.
struct ByteRange {
  std::size_t first = 0;
  std::size_t last = 0;
};

// ServeFile answers these with 200 and the whole file, 206 and a slice, or 416. ParseRange writes
// its out parameter only when it returns kOne.
enum class RangeKind { kNone, kOne, kUnsatisfiable };

// Only one range is served; a list of ranges (rare, and costly as multipart) gets the whole file,
// which the standard allows, as does a header this parser does not understand.
RangeKind ParseRange(std::string_view header, std::size_t size, ByteRange& out) {
  header = strings::Trim(header);
  if (!header.starts_with("bytes=")) return RangeKind::kNone;
  std::string_view ranges = header.substr(6);
  if (ranges.find(',') != std::string_view::npos) return RangeKind::kNone;
  std::size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return RangeKind::kNone;
  std::string_view a = strings::Trim(ranges.substr(0, dash));
  std::string_view b = strings::Trim(ranges.substr(dash + 1));
  // No first offset means the last n bytes: for a file of 1000, "bytes=-200" gives 800 to 999. An
  // n of at least the file size starts at 0 instead of wrapping below zero.
  if (a.empty()) {
    auto n = ParseSize(b);
    if (!n) return RangeKind::kNone;
    if (*n == 0) return RangeKind::kUnsatisfiable;
    out.first = *n >= size ? 0 : size - *n;
    out.last = size - 1;
    return RangeKind::kOne;
  }
  auto first = ParseSize(a);
  if (!first) return RangeKind::kNone;
  // Needs size > 0, or the subtraction wraps; ServeFile never calls this for an empty file.
  std::size_t last = size - 1;
  if (!b.empty()) {
    auto l = ParseSize(b);
    if (!l || *l < *first) return RangeKind::kNone;
    // An end past the file is cut to its last byte: "bytes=900-5000" of 1000 gives 900 to 999.
    last = std::min(*l, size - 1);
  }
  if (*first >= size) return RangeKind::kUnsatisfiable;
  out.first = *first;
  out.last = last;
  return RangeKind::kOne;
}

}  // namespace

// Looks only at the part after the last slash, so the dot in "v1.2/readme" is not taken for an
// extension. The last dot counts and case does not: "app.min.JS" is found as ".js".
std::string_view ContentTypeFor(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = strings::ToLower(name.substr(dot));
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

// Adding a path again replaces its entry. A caller's etag is stored as given and compared verbatim
// later, so it has to bring its own quotes.
void FileSet::Add(std::string path, std::string_view data, std::string content_type,
                  std::string etag) {
  // Has to come before path is moved into the map below.
  if (content_type.empty()) content_type = std::string(ContentTypeFor(path));
  if (etag.empty()) etag = StrongETag(data);
  files_.insert_or_assign(std::move(path),
                          EmbeddedFile{data, std::move(content_type), std::move(etag)});
}

const EmbeddedFile* FileSet::Find(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

// Directories exist only as prefixes of file paths. The first key not less than "css/" is inside
// that directory if any key is; the added slash keeps "css2/a.css" from counting for "css". An
// empty path is a directory once the set holds any file.
bool FileSet::IsDir(std::string_view path) const {
  std::string prefix(path);
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && std::string_view(it->first).starts_with(prefix);
}

void ServeFile(const Request& req, Response& resp, const EmbeddedFile& file,
               const ServeOptions& options) {
  if (req.method != "GET" && req.method != "HEAD") {
    resp.headers.Set("Allow", "GET, HEAD");
    resp.SetText(405, "method not allowed");
    return;
  }
  // Set before the If-None-Match check so that a 304 carries the tag and cache policy too.
  resp.headers.Set("ETag", file.etag);
  if (!options.cache_control.empty()) resp.headers.Set("Cache-Control", options.cache_control);

  std::string_view inm = req.headers.Get("If-None-Match");
  if (!inm.empty() && ETagListMatches(inm, file.etag)) {
    resp.status = 304;
    resp.body.clear();
    return;
  }

  resp.headers.Set("Content-Type", file.content_type);
  resp.headers.Set("Accept-Ranges", "bytes");
  const std::size_t size = file.data.size();

  std::string_view range = req.headers.Get("Range");
  std::string_view if_range = strings::Trim(req.headers.Get("If-Range"));
  // A client holding another version must get the whole new file, not a slice of it.
  if (!if_range.empty() && if_range != file.etag) range = {};

  ByteRange r;
  RangeKind kind = range.empty() || size == 0 ? RangeKind::kNone : ParseRange(range, size, r);
  switch (kind) {
    case RangeKind::kNone:
      resp.status = 200;
      resp.body.assign(file.data);
      return;
    case RangeKind::kUnsatisfiable:
      resp.status = 416;
      resp.headers.Set("Content-Range", "bytes */" + std::to_string(size));
      // Undoes the file's type set above, as this answer carries none of its content.
      resp.headers.Remove("Content-Type");
      resp.body.clear();
      return;
    case RangeKind::kOne:
      resp.status = 206;
      resp.headers.Set("Content-Range", "bytes " + std::to_string(r.first) + "-" +
                                            std::to_string(r.last) + "/" + std::to_string(size));
      // For "bytes=0-499" the + 1 makes this 500 bytes, matching the inclusive Content-Range.
      resp.body.assign(file.data.substr(r.first, r.last - r.first + 1));
      return;
  }
}

// The handler keeps a reference to files, so the set must outlive it; root, param and options are
// the handler's own.
Handler StaticHandler(const FileSet& files, std::string root, std::string param,
                      ServeOptions options) {
  return [&files, root = std::move(root), param = std::move(param), options = std::move(options)](
             Request& req, Response& resp) {
    std::string_view rel = req.Param(param);
    while (rel.starts_with('/')) rel.remove_prefix(1);
    // An empty path, or one with an empty, "." or ".." segment, gets the same 404 as an unknown
    // file, without a lookup.
    bool clean = !rel.empty();
    for (std::string_view seg : strings::Split(rel, "/")) {
      if (seg.empty() || seg == "." || seg == "..") clean = false;
    }
    const EmbeddedFile* file = nullptr;
    if (clean) file = files.Find(root.empty() ? std::string(rel) : root + "/" + std::string(rel));
    if (!file) {
      resp.status = 404;
      resp.body.clear();
      return;
    }
    ServeFile(req, resp, *file, options);
  };
}

}  // namespace keldra::http
