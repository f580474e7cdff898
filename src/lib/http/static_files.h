#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/http/request.h"

namespace keldra::http {

// One file of an embedded file set. Its ETag is strong: the first half of the content's SHA-256
// in hex, quoted.
struct EmbeddedFile {
  std::string_view data;
  std::string content_type;
  std::string etag;
};

// Files compiled into the executable, by clean relative path ("assets/app.js").
class FileSet {
 public:
  // Adds a file; data must outlive the set (embedded bytes live as long as the process). An
  // empty content type is taken from the extension; an empty ETag is computed from the data
  // (a set built into the executable passes the one worked out at build time).
  void Add(std::string path, std::string_view data, std::string content_type = {},
           std::string etag = {});
  const EmbeddedFile* Find(std::string_view path) const;
  // True when some file lies below path/ (a directory is not a file and is never served).
  bool IsDir(std::string_view path) const;
  std::size_t Size() const { return files_.size(); }

 private:
  std::map<std::string, EmbeddedFile, std::less<>> files_;
};

// The content type for a file name's extension; "application/octet-stream" when unknown.
std::string_view ContentTypeFor(std::string_view path);

struct ServeOptions {
  // Set on the answer when not empty; otherwise whatever earlier layers set stays.
  std::string cache_control;
};

// Answers GET or HEAD with the file: ETag, Content-Type, Accept-Ranges, 304 for a matching
// If-None-Match, 206 for one satisfiable byte range (416 when none is), the whole file for a
// multi-range request. Other methods get 405.
void ServeFile(const Request& req, Response& resp, const EmbeddedFile& file,
               const ServeOptions& options = {});

// A handler for a route ending in "*name": serves the file at that parameter below root
// ("assets"), 404 when there is none.
Handler StaticHandler(const FileSet& files, std::string root, std::string param,
                      ServeOptions options = {});

}  // namespace keldra::http
