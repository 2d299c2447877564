/*
 * Rebuilds the shared type-name map from a kTypeNamesQuery result: rows are parsed into a local
 * map without the lock, then swapped in under the mutex, which marks the names loaded and current.
 */
#include "internal/platform/sql/postgres_types.h"

#include <utility>

#include "internal/platform/sql/driver.h"

namespace tessary::platform::sql::postgres_types {

void TypeNames::Load(const PGresult* res) {
  std::unordered_map<Oid, std::string> fresh;
  int n = PQntuples(res);
  fresh.reserve(n);
  for (int i = 0; i < n; ++i) {
    if (auto oid = ParseNumber<Oid>(PQgetvalue(res, i, 0))) {
      fresh.emplace(*oid, PQgetvalue(res, i, 1));
    }
  }
  std::lock_guard l(mu);
  names = std::move(fresh);
  loaded = true;
  stale = false;
}

}  // namespace tessary::platform::sql::postgres_types
