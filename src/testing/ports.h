#pragma once

namespace keldra::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's choice, released at once).
int FreePort();

}  // namespace keldra::testing
