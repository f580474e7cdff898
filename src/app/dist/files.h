#pragma once

#include "lib/http/static_files.h"

namespace keldra::app::dist {

// The built web dashboard, compiled into the executable: "index.html" (the shell with its
// `root` element) and "assets/..." (bundles, styles and images whose names carry a content
// hash). Built once, on first use; read-only afterwards.
const http::FileSet& Files();

}  // namespace keldra::app::dist
