// The server's type names by identifier (private to postgres.cpp).
#pragma once

#include <libpq-fe.h>

#include <mutex>
#include <string>
#include <unordered_map>

namespace tessary::platform::sql::postgres_types {

// What the names are read from: its rows are (oid, typname).
inline constexpr const char* kTypeNamesQuery = "SELECT oid, typname FROM pg_catalog.pg_type";

// Type names by identifier, shared by a pool's connections. Loaded on first need and again
// after a result named a type that was not known yet.
struct TypeNames {
  std::mutex mu;
  std::unordered_map<Oid, std::string> names;
  bool loaded = false;
  bool stale = false;

  bool NeedsLoad() {
    std::lock_guard l(mu);
    return !loaded || stale;
  }
  // The name, or "" (marking the list stale) for a type created after it was loaded.
  std::string Name(Oid oid) {
    std::lock_guard l(mu);
    auto it = names.find(oid);
    if (it != names.end()) return it->second;
    stale = true;
    return "";
  }
  // Replaces the names with those of res, a result of kTypeNamesQuery.
  void Load(const PGresult* res);
};

}  // namespace tessary::platform::sql::postgres_types
