#pragma once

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

}  // namespace keldra
