/*
 * Builds the text name of a DuckDB logical type. An alias set on the type takes precedence;
 * otherwise the type id selects a fixed name. Nested types (list, array, struct, map) recurse into
 * their child types, and each child handle is held in a TypeHandle so it is destroyed when its
 * case returns. Ids not handled here yield an empty string.
 */
#include "internal/platform/sql/duckdb_types.h"

#include <fmt/format.h>

namespace tessary::platform::sql::duckdb_impl {

std::string TypeName(duckdb_logical_type t) {
  // TakeText copies and frees the library's string, so a null alias also comes back empty and
  // falls through to the id switch.
  std::string alias = TakeText(Duckdb().duckdb_logical_type_get_alias(t));
  if (!alias.empty()) return alias;
  switch (Duckdb().duckdb_get_type_id(t)) {
    case DUCKDB_TYPE_BOOLEAN:
      return "BOOLEAN";
    case DUCKDB_TYPE_TINYINT:
      return "TINYINT";
    case DUCKDB_TYPE_SMALLINT:
      return "SMALLINT";
    case DUCKDB_TYPE_INTEGER:
      return "INTEGER";
    case DUCKDB_TYPE_BIGINT:
      return "BIGINT";
    case DUCKDB_TYPE_UTINYINT:
      return "UTINYINT";
    case DUCKDB_TYPE_USMALLINT:
      return "USMALLINT";
    case DUCKDB_TYPE_UINTEGER:
      return "UINTEGER";
    case DUCKDB_TYPE_UBIGINT:
      return "UBIGINT";
    case DUCKDB_TYPE_FLOAT:
      return "FLOAT";
    case DUCKDB_TYPE_DOUBLE:
      return "DOUBLE";
    case DUCKDB_TYPE_TIMESTAMP:
      return "TIMESTAMP";
    case DUCKDB_TYPE_DATE:
      return "DATE";
    case DUCKDB_TYPE_TIME:
      return "TIME";
    case DUCKDB_TYPE_INTERVAL:
      return "INTERVAL";
    case DUCKDB_TYPE_HUGEINT:
      return "HUGEINT";
    case DUCKDB_TYPE_UHUGEINT:
      return "UHUGEINT";
    case DUCKDB_TYPE_VARCHAR:
      return "VARCHAR";
    case DUCKDB_TYPE_BLOB:
      return "BLOB";
    case DUCKDB_TYPE_DECIMAL:
      // Width and scale are read from the type itself: width 4 and scale 2 give "DECIMAL(4,2)".
      return fmt::format("DECIMAL({},{})", Duckdb().duckdb_decimal_width(t),
                         Duckdb().duckdb_decimal_scale(t));
    case DUCKDB_TYPE_TIMESTAMP_S:
      return "TIMESTAMP_S";
    case DUCKDB_TYPE_TIMESTAMP_MS:
      return "TIMESTAMP_MS";
    case DUCKDB_TYPE_TIMESTAMP_NS:
      return "TIMESTAMP_NS";
    case DUCKDB_TYPE_ENUM:
      return "ENUM";
    case DUCKDB_TYPE_LIST: {
      // The child handle stays alive through the recursive call and is destroyed as the case
      // returns.
      TypeHandle child(Duckdb().duckdb_list_type_child_type(t));
      return TypeName(child.t) + "[]";
    }
    case DUCKDB_TYPE_ARRAY: {
      TypeHandle child(Duckdb().duckdb_array_type_child_type(t));
      // An INTEGER child with array size 3 gives "INTEGER[3]".
      return fmt::format("{}[{}]", TypeName(child.t), Duckdb().duckdb_array_type_array_size(t));
    }
    case DUCKDB_TYPE_STRUCT: {
      std::string out = "STRUCT(";
      idx_t n = Duckdb().duckdb_struct_type_child_count(t);
      // Each field is written as "name TYPE", separated by ", ", as in "STRUCT(a INTEGER, b
      // VARCHAR)"; a struct with no children gives "STRUCT()".
      for (idx_t i = 0; i < n; ++i) {
        TypeHandle child(Duckdb().duckdb_struct_type_child_type(t, i));
        if (i) out += ", ";
        out += TakeText(Duckdb().duckdb_struct_type_child_name(t, i)) + " " + TypeName(child.t);
      }
      return out + ")";
    }
    case DUCKDB_TYPE_MAP: {
      TypeHandle k(Duckdb().duckdb_map_type_key_type(t)), v(Duckdb().duckdb_map_type_value_type(t));
      return "MAP(" + TypeName(k.t) + ", " + TypeName(v.t) + ")";
    }
    case DUCKDB_TYPE_UUID:
      return "UUID";
    case DUCKDB_TYPE_UNION:
      return "UNION";
    case DUCKDB_TYPE_BIT:
      return "BIT";
    case DUCKDB_TYPE_TIME_TZ:
      return "TIME WITH TIME ZONE";
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      return "TIMESTAMP WITH TIME ZONE";
    case DUCKDB_TYPE_BIGNUM:
      return "BIGNUM";
    case DUCKDB_TYPE_SQLNULL:
      return "NULL";
    case DUCKDB_TYPE_TIME_NS:
      return "TIME_NS";
    // An unknown child inside a nested type becomes an empty part of its parent's name, so a list
    // of it gives "[]".
    default:
      return "";
  }
}

}  // namespace tessary::platform::sql::duckdb_impl
