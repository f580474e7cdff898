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
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

# SOCI ships neither a CMake package nor a pkg-config file.
find_package(SQLite3 REQUIRED)
find_package(PostgreSQL REQUIRED)
find_path(SOCI_INCLUDE_DIR soci/soci.h REQUIRED)
find_library(SOCI_CORE_LIB soci_core REQUIRED)
find_library(SOCI_SQLITE3_LIB soci_sqlite3 REQUIRED)
find_library(SOCI_POSTGRESQL_LIB soci_postgresql REQUIRED)
add_library(keldra::soci INTERFACE IMPORTED)
target_include_directories(keldra::soci INTERFACE ${SOCI_INCLUDE_DIR} ${PostgreSQL_INCLUDE_DIRS})
target_link_libraries(keldra::soci INTERFACE ${SOCI_SQLITE3_LIB} ${SOCI_POSTGRESQL_LIB}
                      ${SOCI_CORE_LIB} SQLite::SQLite3 PostgreSQL::PostgreSQL ${CMAKE_DL_LIBS})

# The consensus log: libraft over libuv (pkg-config only), and libcurl for forwarded submits.
find_package(PkgConfig REQUIRED)
pkg_check_modules(RAFT REQUIRED IMPORTED_TARGET raft)
pkg_check_modules(LIBUV REQUIRED IMPORTED_TARGET libuv)
find_package(CURL REQUIRED)

# Proxy configuration (YAML) and archives copied out of containers.
find_package(yaml-cpp REQUIRED)
find_package(LibArchive REQUIRED)
