# Every outside library the code base links, found once here so that package folders only name
# imported targets.
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(libxcrypt REQUIRED IMPORTED_TARGET libxcrypt)
pkg_check_modules(libcbor REQUIRED IMPORTED_TARGET libcbor)
find_package(Boost 1.74 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

# Libraries that only some configurations use are opened on first use (lib/dynlib), not linked,
# so that a server that never needs them maps none of them. KELDRA_<NAME>_SONAME names the file
# to open: the soname of the library found here, whose headers the code is compiled against.
function(keldra_soname name library)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${library} OUTPUT_VARIABLE dump
                  RESULT_VARIABLE rc ERROR_QUIET)
  string(REGEX MATCH "SONAME +([^ \n]+)" found "${dump}")
  if(NOT rc EQUAL 0 OR NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "cannot read the soname of ${library}")
  endif()
  set(KELDRA_${name}_SONAME ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# The headers of such a library, without linking it.
function(keldra_headers_only target)
  add_library(${target} INTERFACE IMPORTED)
  target_include_directories(${target} INTERFACE ${ARGN})
endfunction()

# SOCI ships neither a CMake package nor a pkg-config file. Its PostgreSQL backend (with libpq
# behind it) is loaded by lib/db when a PostgreSQL database is opened.
find_package(SQLite3 REQUIRED)
find_package(PostgreSQL REQUIRED)
find_path(SOCI_INCLUDE_DIR soci/soci.h REQUIRED)
find_library(SOCI_CORE_LIB soci_core REQUIRED)
find_library(SOCI_SQLITE3_LIB soci_sqlite3 REQUIRED)
find_library(SOCI_POSTGRESQL_LIB soci_postgresql REQUIRED)
add_library(keldra::soci INTERFACE IMPORTED)
target_include_directories(keldra::soci INTERFACE ${SOCI_INCLUDE_DIR})
target_link_libraries(keldra::soci INTERFACE ${SOCI_SQLITE3_LIB} ${SOCI_CORE_LIB} SQLite::SQLite3
                      ${CMAKE_DL_LIBS})
keldra_soname(SOCI_POSTGRESQL ${SOCI_POSTGRESQL_LIB})
keldra_soname(LIBPQ ${PostgreSQL_LIBRARY})
keldra_headers_only(keldra::libpq_headers ${PostgreSQL_INCLUDE_DIRS})

# The consensus log: libraft over libuv (pkg-config only).
find_package(PkgConfig REQUIRED)
pkg_check_modules(RAFT REQUIRED IMPORTED_TARGET raft)
pkg_check_modules(LIBUV REQUIRED IMPORTED_TARGET libuv)

# Outgoing HTTP (libcurl) and archives copied out of containers (libarchive).
find_path(CURL_INCLUDE_DIR curl/curl.h REQUIRED)
find_library(CURL_LIB curl REQUIRED)
keldra_soname(LIBCURL ${CURL_LIB})
keldra_headers_only(keldra::curl_headers ${CURL_INCLUDE_DIR})
find_path(LIBARCHIVE_INCLUDE_DIR archive.h REQUIRED)
find_library(LIBARCHIVE_LIB archive REQUIRED)
keldra_soname(LIBARCHIVE ${LIBARCHIVE_LIB})
keldra_headers_only(keldra::archive_headers ${LIBARCHIVE_INCLUDE_DIR})

# Passkeys' CBOR (libcbor); the test helpers that encode CBOR link it as PkgConfig::libcbor.
find_path(LIBCBOR_INCLUDE_DIR cbor.h REQUIRED)
find_library(LIBCBOR_LIB cbor REQUIRED)
keldra_soname(LIBCBOR ${LIBCBOR_LIB})
keldra_headers_only(keldra::cbor_headers ${LIBCBOR_INCLUDE_DIR})

# Proxy configuration (YAML).
find_package(yaml-cpp REQUIRED)
