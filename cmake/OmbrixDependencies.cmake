# The one place where outside libraries are found. Every dependency is a Debian 12 package
# installed by scripts/install-deps.sh.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS stacktrace_backtrace)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(RAFT REQUIRED IMPORTED_TARGET raft)
pkg_check_modules(UV REQUIRED IMPORTED_TARGET libuv)
pkg_check_modules(LDAP REQUIRED IMPORTED_TARGET ldap lber)
# The Redis store's command formatting and reply parsing (its transport is our own, for TLS).
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
# gperftools' CPU profiler, behind the engine API's "/debug/pprof/profile" (only that package
# links it).
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)
find_package(yaml-cpp REQUIRED)
# libyaml reads the configuration files (its event parser is far faster than yaml-cpp's loader).
pkg_check_modules(LIBYAML REQUIRED IMPORTED_TARGET yaml-0.1)
find_package(GTest REQUIRED)

# toml++ ships as a header-only package with a pkg-config file.
pkg_check_modules(TOMLPP IMPORTED_TARGET tomlplusplus)
if(NOT TOMLPP_FOUND)
  add_library(tomlplusplus_fallback INTERFACE)
  add_library(PkgConfig::TOMLPP ALIAS tomlplusplus_fallback)
endif()

# The memory allocator of the executables that serve traffic: jemalloc's per-thread caches
# make the request path's small allocations (coroutine frames, header strings) a fraction of
# glibc's cost. Sanitizer builds keep glibc's allocator, which the sanitizers replace; a build
# without the package falls back on it too. Executables link `ombrix_allocator`.
add_library(ombrix_allocator INTERFACE)
# ON when it is jemalloc: the integration tests expect jemalloc's heap profiles only then.
set(OMBRIX_ALLOCATOR_JEMALLOC OFF)
if(NOT OMBRIX_SANITIZE)
  pkg_check_modules(JEMALLOC IMPORTED_TARGET jemalloc)
  if(JEMALLOC_FOUND)
    target_link_libraries(ombrix_allocator INTERFACE PkgConfig::JEMALLOC)
    set(OMBRIX_ALLOCATOR_JEMALLOC ON)
  else()
    message(STATUS "jemalloc not found (scripts/install-deps.sh installs it): glibc's allocator is used")
  endif()
endif()
