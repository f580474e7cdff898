#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace keldra {

// Replaces the file at `path` with `text` so that a reader sees the old file or the new one,
// never a part, and a crash leaves one of the two: the text goes to "<path>.tmp" (a stale one,
// or anything planted under that name, removed first; created afresh with O_EXCL|O_NOFOLLOW, so
// never written through a link), which gets exactly `mode` whatever the umask, is synced and
// renamed over the file; then the directory is synced so that the rename lasts. Writers in one
// process are serialised.
Status WriteFileAtomic(const std::string& path, std::string_view text, unsigned mode);
// The same for a text given as the pieces it is made of, written in their order without being
// put together in memory first (a file of megabytes costs no buffer of its size).
Status WriteFileAtomic(const std::string& path, std::span<const std::string_view> pieces,
                       unsigned mode);

// The bytes of the regular file at `path`, opened without following a link (a link, a fifo or a
// device is refused, so a name the server owns cannot be pointed at another file to show or
// block on), and at most `limit` bytes: a longer file is refused.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit);

// Whether the regular file at `path` (opened as ReadRegularFile opens it) holds exactly the
// pieces' text, compared as it is read: a file of megabytes needs no copy in memory. A missing
// or unreadable file, a link or anything but a regular file holds nothing.
bool RegularFileHolds(const std::string& path, std::span<const std::string_view> pieces);

}  // namespace keldra
