/*
 * Walks an archive in memory through the function table from Load. Open builds the libarchive
 * handle, enables the requested filters and format, and only then attaches the bytes; after that
 * Next moves to an entry and Read takes that entry's data. The handle is owned by the Reader and
 * freed with it, on error paths too.
 */
#include "lib/libarchive/reader.h"

#include <algorithm>

#include "lib/libarchive/libarchive.h"

namespace keldra::libarchive {

// Owns one libarchive read handle. Copying is deleted because two copies would free the same
// handle twice.
struct Reader::Handle {
  explicit Handle(const Api* a) : api(a), ar(a->read_new()) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (ar != nullptr) api->read_free(ar);
  }
  const Api* api;
  archive* ar;
};

Reader::Reader(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// Defaulted here and not in the header because unique_ptr needs the complete Handle to delete it.
// A moved-from Reader has a null handle_, so it may only be assigned to or destroyed.
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

// Copies libarchive's message into the Error, since the text belongs to the handle and may be gone
// once the Reader is destroyed.
Error Reader::Failure(std::string_view otherwise) const {
  const char* why = handle_->api->error_string(handle_->ar);
  return Error(why != nullptr ? std::string(why) : std::string(otherwise));
}

Result<Reader> Reader::Open(std::string_view bytes, std::initializer_list<Filter> filters,
                            Format format) {
  auto loaded = Load();
  if (!loaded) return Fail(loaded.error());
  const Api* a = *loaded;
  auto handle = std::make_unique<Handle>(a);
  if (handle->ar == nullptr) return Failf("out of memory");
  for (Filter f : filters) {
    if (f == Filter::kGzip) a->support_filter_gzip(handle->ar);
    if (f == Filter::kBzip2) a->support_filter_bzip2(handle->ar);
  }
  if (format == Format::kTar) a->support_format_tar(handle->ar);
  if (format == Format::kRaw) a->support_format_raw(handle->ar);
  // Wrapped before opening so that Failure can be used if open_memory fails; returning then frees
  // the handle.
  Reader reader(std::move(handle));
  if (a->open_memory(reader.handle_->ar, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Fail(reader.Failure("damaged archive"));
  }
  return reader;
}

Result<std::optional<Entry>> Reader::Next() {
  const Api* a = handle_->api;
  archive_entry* entry = nullptr;
  const int r = a->next_header(handle_->ar, &entry);
  // The end of the archive is a success holding an empty optional, which keeps it apart from
  // damage.
  if (r == ARCHIVE_EOF) return std::optional<Entry>();
  // ARCHIVE_WARN still delivers a usable header, so the walk goes on.
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(Failure("damaged archive"));
  const char* path = a->entry_pathname(entry);
  return std::optional<Entry>(Entry{.path = path != nullptr ? path : "",
                                    .regular = a->entry_filetype(entry) == AE_IFREG,
                                    .size = a->entry_size(entry)});
}

Result<std::string> Reader::Read(std::size_t limit) {
  std::string out;
  char buf[1 << 16];
  while (out.size() <= limit) {
    // Asks for one byte past the limit at most. With limit 10 and a 25-byte entry, want is 11, out
    // grows to 11 and the loop ends; a 10-byte entry ends at n == 0 with 10 bytes.
    const std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    const la_ssize_t n = handle_->api->read_data(handle_->ar, buf, want);
    if (n < 0) return Fail(Failure("unreadable data"));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool Reader::CompressedBy(Filter filter) const {
  // Index 0 is the filter nearest the format reader, the last one to decompress the data.
  const int code = handle_->api->filter_code(handle_->ar, 0);
  return filter == Filter::kGzip ? code == ARCHIVE_FILTER_GZIP : code == ARCHIVE_FILTER_BZIP2;
}

}  // namespace keldra::libarchive
