#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"

// An archive held in memory, read entry by entry: the one way the server opens, walks and reads
// an archive, so that a damaged one fails the same way wherever it is read.
namespace keldra::libarchive {

struct Api;

enum class Filter { kGzip, kBzip2 };
enum class Format { kTar, kRaw };

// An entry's header.
struct Entry {
  std::string path;
  bool regular = false;
  std::int64_t size = 0;
};

class Reader {
 public:
  // Opens `bytes` (which must outlive the reader) as `format`, compressed by any of `filters`.
  static Result<Reader> Open(std::string_view bytes, std::initializer_list<Filter> filters,
                             Format format);
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // The next entry's header, or none at the end; a damaged archive fails.
  Result<std::optional<Entry>> Next();
  // The current entry's data, at most `limit` + 1 bytes of it, so that a caller tells an entry
  // larger than `limit` from one that fits; a damaged entry fails.
  Result<std::string> Read(std::size_t limit);
  // Whether the data was compressed by `filter` (known once the first header is read).
  bool CompressedBy(Filter filter) const;

 private:
  struct Handle;
  explicit Reader(std::unique_ptr<Handle> handle);
  Error Failure(std::string_view otherwise) const;

  std::unique_ptr<Handle> handle_;
};

}  // namespace keldra::libarchive
