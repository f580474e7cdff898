#include "lib/dynlib/dynlib.h"

#include <dlfcn.h>

namespace keldra::dynlib {

namespace {

// dlerror's text, or a fallback; dlerror keeps its message per thread until it is read.
std::string LastError(std::string_view fallback) {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

Result<Library> Library::Open(const std::string& name) {
  // Symbols are bound at once, so that a library of the wrong version fails here with its name
  // rather than later in the middle of a call. Local: nothing it exports can shadow another
  // library's symbols.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror starts with the file it failed on, which for a missing library is the one named
    // here already.
    std::string reason = LastError("not found");
    if (reason.starts_with(name + ": ")) reason.erase(0, name.size() + 2);
    return Failf("cannot load {}: {}", name, reason);
  }
  return Library(handle, name);
}

Result<void*> Library::Symbol(const char* symbol) const {
  (void)::dlerror();
  void* address = ::dlsym(handle_, symbol);
  if (address == nullptr) {
    return Failf("{} has no symbol {}: {}", name_, symbol, LastError("null address"));
  }
  return address;
}

}  // namespace keldra::dynlib
