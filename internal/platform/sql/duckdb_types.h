// DuckDB's logical types as the client sees them: their names, and the handles and texts the C API
// hands out to be freed. Also the error every DuckDB failure is reported as.
#pragma once

#include <duckdb.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/sql/duckdb_library.h"

namespace tessary::platform::sql::duckdb_impl {

inline Error MakeError(std::string_view message) {
  return Error(std::string(message.empty() ? "duckdb error" : message), "duckdb.Error");
}

// A text the library allocated, copied and freed.
inline std::string TakeText(char* s) {
  std::string out = s ? s : "";
  Duckdb().duckdb_free(s);
  return out;
}

struct TypeHandle {
  duckdb_logical_type t;
  explicit TypeHandle(duckdb_logical_type t) : t(t) {}
  ~TypeHandle() { Duckdb().duckdb_destroy_logical_type(&t); }
  TypeHandle(const TypeHandle&) = delete;
  TypeHandle& operator=(const TypeHandle&) = delete;
};

// The type's name as DuckDB writes it ("DECIMAL(4,2)", "INTEGER[]", "MAP(INTEGER, VARCHAR)"); an
// alias is its name. Empty for a type this client does not know.
std::string TypeName(duckdb_logical_type t);

}  // namespace tessary::platform::sql::duckdb_impl
