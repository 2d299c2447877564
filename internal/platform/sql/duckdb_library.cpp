#include "internal/platform/sql/duckdb_library.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <climits>

namespace tessary::platform::sql {

namespace {

// The folder of the running executable, with its trailing slash; empty when it cannot be read.
std::string ExecutableFolder() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  std::string folder(path, std::size_t(n));
  return folder.substr(0, folder.rfind('/') + 1);
}

DuckdbLibrary Load() {
  DuckdbLibrary lib;
  constexpr const char* kName = "libduckdb.so";
  void* handle = nullptr;
  if (std::string folder = ExecutableFolder(); !folder.empty()) {
    handle = ::dlopen((folder + kName).c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (!handle) handle = ::dlopen(kName, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    lib.error = fmt::format("the DuckDB library could not be loaded: {}", why ? why : kName);
    return lib;
  }
  // The library stays loaded for the rest of the run: its instances live in a process-wide cache.
#define TESSARY_DUCKDB_LOOKUP(name)                                        \
  lib.name = reinterpret_cast<decltype(lib.name)>(::dlsym(handle, #name)); \
  if (!lib.name) {                                                         \
    lib = DuckdbLibrary{};                                                 \
    lib.error = "the DuckDB library lacks " #name;                         \
    return lib;                                                            \
  }
  TESSARY_DUCKDB_FUNCTIONS(TESSARY_DUCKDB_LOOKUP)
#undef TESSARY_DUCKDB_LOOKUP
  return lib;
}

}  // namespace

const DuckdbLibrary& Duckdb() {
  static const DuckdbLibrary lib = Load();
  return lib;
}

}  // namespace tessary::platform::sql
