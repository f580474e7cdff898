#pragma once

#include <string>

#include "lib/base/result.h"

// Shared libraries that only some configurations need (an outgoing HTTP client, PostgreSQL,
// archives, passkeys) are opened on first use rather than linked: each one linked costs every
// server its relocation and the pages its start-up touches, idle or not, along with everything
// it pulls in.
namespace keldra::dynlib {

class Library {
 public:
  // Opens a library by its file name; a soname ("libcurl.so.4") is looked up the way the
  // dynamic linker looks up a linked one. A library is never closed, so the functions taken
  // from it stay valid for the life of the process.
  static Result<Library> Open(const std::string& name);

  // The address of an exported symbol; the error names both the symbol and the library.
  Result<void*> Symbol(const char* symbol) const;

 private:
  Library(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}

  void* handle_;
  std::string name_;
};

// Fills a table of function pointers from one library and keeps the first failure, so that a
// table is bound in one pass and checked once:
//   dynlib::Binder bind(*lib);
//   bind(api.easy_init, "curl_easy_init");
//   bind(api.easy_cleanup, "curl_easy_cleanup");
//   if (auto done = bind.Done(); !done) return Fail(done.error());
class Binder {
 public:
  explicit Binder(const Library& lib) : lib_(lib) {}

  // The pointer's own type is the function's type as its header declares it (variadic ones
  // included), so a call through it is the same call as a linked one.
  template <typename Fn>
  void operator()(Fn*& fn, const char* symbol) {
    fn = nullptr;
    if (!status_) return;
    auto address = lib_.Symbol(symbol);
    if (!address) {
      status_ = Fail(address.error());
      return;
    }
    fn = reinterpret_cast<Fn*>(*address);
  }

  Status Done() const { return status_; }

 private:
  const Library& lib_;
  Status status_ = Ok();
};

// Opens a library and fills a table of its functions with bind_all(binder, table): the table, or
// the first failure. Callers keep the answer in a function-local static, so that the library is
// opened once, by whichever thread comes first, and every later call gets the same answer:
//   static const auto api = dynlib::Load<LibArchive>("libarchive.so.13", [](auto& bind, auto& t) {
//     bind(t.read_new, "archive_read_new");
//   });
//   return dynlib::Loaded(api);
template <typename Table, typename BindAll>
Result<Table> Load(const std::string& name, BindAll bind_all) {
  auto lib = Library::Open(name);
  if (!lib) return Fail(lib.error());
  Table table{};
  Binder bind(*lib);
  bind_all(bind, table);
  if (auto done = bind.Done(); !done) return Fail(done.error());
  return table;
}

// A loaded table as the pointer its users pass around.
template <typename Table>
Result<const Table*> Loaded(const Result<Table>& table) {
  if (!table) return Fail(table.error());
  return &*table;
}

}  // namespace keldra::dynlib
