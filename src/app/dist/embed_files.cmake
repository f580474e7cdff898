# Turns every file below DIR into a C++ source that registers its bytes in the dashboard's
# http::FileSet, so that the executable carries the dashboard and needs no files beside it.
#
#   cmake -DDIR=<built dashboard> -DOUT=<generated .cpp> -P embed_files.cmake
#
# Paths in the set are relative to DIR ("index.html", "assets/index-1a2b3c4d.js"). Names that
# begin with a dot (editor and VCS droppings) are left out, at any depth. The output is replaced
# only when its text changes, so an unchanged dashboard costs no recompilation.

if(NOT DIR OR NOT OUT)
  message(FATAL_ERROR "embed_files.cmake needs -DDIR=<directory> and -DOUT=<file>")
endif()
if(NOT IS_DIRECTORY "${DIR}")
  message(FATAL_ERROR "dashboard directory ${DIR} does not exist")
endif()

file(GLOB_RECURSE files RELATIVE "${DIR}" LIST_DIRECTORIES false "${DIR}/*")
list(SORT files)

set(arrays "")
set(adds "")
set(count 0)
foreach(rel IN LISTS files)
  if(rel MATCHES "(^|/)\\.")
    continue()
  endif()
  file(SIZE "${DIR}/${rel}" size)
  if(size EQUAL 0)
    # C++ has no zero-length arrays; the registered view still has length 0.
    set(bytes "0")
  else()
    file(READ "${DIR}/${rel}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  endif()
  string(REPLACE "\\" "\\\\" name "${rel}")
  string(REPLACE "\"" "\\\"" name "${name}")
  string(APPEND arrays "alignas(16) const unsigned char kFile${count}[] = {${bytes}};\n")
  # The ETag is the one FileSet would derive from the bytes, worked out here so that the
  # server's start does not read (and keep resident) every page of the dashboard to hash it.
  file(SHA256 "${DIR}/${rel}" digest)
  string(SUBSTRING "${digest}" 0 32 etag)
  string(APPEND adds
         "  set.Add(\"${name}\", std::string_view(reinterpret_cast<const char*>(kFile${count}), "
         "${size}), {}, \"\\\"${etag}\\\"\");\n")
  math(EXPR count "${count} + 1")
endforeach()

if(count EQUAL 0)
  message(FATAL_ERROR "dashboard directory ${DIR} holds no files")
endif()

set(source "// Generated from ${DIR} by embed_files.cmake; do not edit.
#include <string_view>

#include \"app/dist/files.h\"

namespace keldra::app::dist {
namespace {

${arrays}
http::FileSet Build() {
  http::FileSet set;
${adds}  return set;
}

}  // namespace

const http::FileSet& Files() {
  static const http::FileSet set = Build();
  return set;
}

}  // namespace keldra::app::dist
")

file(WRITE "${OUT}.tmp" "${source}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
