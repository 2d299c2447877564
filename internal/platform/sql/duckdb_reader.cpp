/*
 * Builds a Reader tree from a DuckDB logical type and reads the column types that are not flat
 * into Values. The constructor records what each type needs later: the storage type and scale of a
 * DECIMAL, the member names of an ENUM, one child Reader per nested element, and the fixed length
 * of an ARRAY. ReadOther then dispatches on the stored type. It prints wide integers and clock
 * types as text, and recurses through children[i].Read for LIST, ARRAY, MAP, STRUCT and UNION,
 * which looks up each child vector's data and validity. KeyText turns a map key's Value into the
 * string that indexes ValueMap.
 */
#include "internal/platform/sql/duckdb_reader.h"

#include <fmt/format.h>

#include "internal/platform/sql/duckdb_types.h"

namespace tessary::platform::sql::duckdb_impl {

// The type id is read in the initializer because the switch below depends on it. Each child type
// is held in a TypeHandle only while its Reader is built from c.t.
Reader::Reader(duckdb_logical_type t) : type(Duckdb().duckdb_get_type_id(t)) {
  switch (type) {
    case DUCKDB_TYPE_DECIMAL:
      // A DECIMAL is stored as SMALLINT, INTEGER, BIGINT or HUGEINT depending on its width.
      // ReadOther picks the element size from internal and uses scale to place the point.
      internal = Duckdb().duckdb_decimal_internal_type(t);
      scale = Duckdb().duckdb_decimal_scale(t);
      break;
    case DUCKDB_TYPE_ENUM: {
      // ENUM codes are stored as UTINYINT, USMALLINT or UINTEGER. names is indexed by the code, so
      // the members are pushed in dictionary order.
      internal = Duckdb().duckdb_enum_internal_type(t);
      uint32_t n = Duckdb().duckdb_enum_dictionary_size(t);
      for (uint32_t i = 0; i < n; ++i)
        names.push_back(TakeText(Duckdb().duckdb_enum_dictionary_value(t, i)));
      break;
    }
    case DUCKDB_TYPE_LIST: {
      // A LIST has exactly one child Reader, and ReadOther reads children[0] for every element.
      TypeHandle c(Duckdb().duckdb_list_type_child_type(t));
      children.emplace_back(c.t);
      break;
    }
    case DUCKDB_TYPE_ARRAY: {
      TypeHandle c(Duckdb().duckdb_array_type_child_type(t));
      children.emplace_back(c.t);
      // array_size is the fixed element count per row, which ReadOther uses to find a row's
      // elements at row * array_size.
      array_size = Duckdb().duckdb_array_type_array_size(t);
      break;
    }
    case DUCKDB_TYPE_MAP: {
      // The key Reader is pushed first and the value Reader second, because ReadOther reads keys
      // with children[0] and values with children[1].
      TypeHandle k(Duckdb().duckdb_map_type_key_type(t)), v(Duckdb().duckdb_map_type_value_type(t));
      children.emplace_back(k.t);
      children.emplace_back(v.t);
      break;
    }
    case DUCKDB_TYPE_STRUCT: {
      // names and children grow together, so names[i] is always the field name of children[i].
      idx_t n = Duckdb().duckdb_struct_type_child_count(t);
      for (idx_t i = 0; i < n; ++i) {
        TypeHandle c(Duckdb().duckdb_struct_type_child_type(t, i));
        children.emplace_back(c.t);
        names.push_back(TakeText(Duckdb().duckdb_struct_type_child_name(t, i)));
      }
      break;
    }
    case DUCKDB_TYPE_UNION: {
      // Only the member readers are kept, so a union read yields the member's value without its
      // name.
      idx_t n = Duckdb().duckdb_union_type_member_count(t);
      for (idx_t i = 0; i < n; ++i) {
        TypeHandle c(Duckdb().duckdb_union_type_member_type(t, i));
        children.emplace_back(c.t);
      }
      break;
    }
    // Flat types need nothing beyond type.
    default:
      break;
  }
}

// Handles the types for which ReadScalar returned false. data is the vector data that Read already
// looked up, and vec is used only to reach child vectors.
void Reader::ReadOther(duckdb_vector vec, void* data, idx_t row, Value& out) const {
  switch (type) {
    case DUCKDB_TYPE_HUGEINT:
      // HUGEINT does not fit a 64-bit Int, so it becomes exact decimal text with scale 0.
      out = Value::NumberText(SignedText(HugeValue(static_cast<duckdb_hugeint*>(data)[row]), 0));
      return;
    case DUCKDB_TYPE_UHUGEINT: {
      const auto& u = static_cast<duckdb_uhugeint*>(data)[row];
      out = Value::NumberText(
          Int128Text(static_cast<unsigned __int128>(u.upper) << 64 | u.lower, false, 0));
      return;
    }
    case DUCKDB_TYPE_DECIMAL: {
      __int128 v = 0;
      // The element width follows internal. DECIMAL(4,2) is stored as SMALLINT, so -0.05 reads as
      // -5, and SignedText with scale 2 prints "-0.05".
      switch (internal) {
        case DUCKDB_TYPE_SMALLINT:
          v = static_cast<int16_t*>(data)[row];
          break;
        case DUCKDB_TYPE_INTEGER:
          v = static_cast<int32_t*>(data)[row];
          break;
        case DUCKDB_TYPE_BIGINT:
          v = static_cast<int64_t*>(data)[row];
          break;
        default:
          v = HugeValue(static_cast<duckdb_hugeint*>(data)[row]);
          break;
      }
      out = Value::NumberText(SignedText(v, scale));
      return;
    }
    case DUCKDB_TYPE_UUID:
      out = Value::Text(UuidText(static_cast<duckdb_hugeint*>(data)[row]));
      return;
    case DUCKDB_TYPE_TIME:
      out = Value::Text(TimeText(static_cast<duckdb_time*>(data)[row]));
      return;
    case DUCKDB_TYPE_TIME_TZ:
      out = Value::Text(TimeTzText(static_cast<duckdb_time_tz*>(data)[row]));
      return;
    case DUCKDB_TYPE_INTERVAL:
      out = Value::Text(IntervalText(static_cast<duckdb_interval*>(data)[row]));
      return;
    case DUCKDB_TYPE_ENUM: {
      // The width of the code follows internal. A code past the end of names reads as null instead
      // of indexing beyond the vector.
      uint64_t i = internal == DUCKDB_TYPE_UTINYINT    ? static_cast<uint8_t*>(data)[row]
                   : internal == DUCKDB_TYPE_USMALLINT ? static_cast<uint16_t*>(data)[row]
                                                       : static_cast<uint32_t*>(data)[row];
      out = i < names.size() ? Value::Text(names[i]) : Value();
      return;
    }
    case DUCKDB_TYPE_LIST: {
      // offset and length locate this row's elements inside the single child vector that all rows
      // of the list share.
      const auto& e = static_cast<duckdb_list_entry*>(data)[row];
      duckdb_vector child = Duckdb().duckdb_list_vector_get_child(vec);
      ValueList items(e.length);
      for (idx_t i = 0; i < e.length; ++i) children[0].Read(child, e.offset + i, items[i]);
      out = Value::List(std::move(items));
      return;
    }
    case DUCKDB_TYPE_ARRAY: {
      duckdb_vector child = Duckdb().duckdb_array_vector_get_child(vec);
      // The child vector holds array_size elements per row, back to back. For DOUBLE[2], row 3
      // reads child rows 6 and 7.
      ValueList items(array_size);
      for (idx_t i = 0; i < array_size; ++i)
        children[0].Read(child, row * array_size + i, items[i]);
      out = Value::List(std::move(items));
      return;
    }
    case DUCKDB_TYPE_MAP: {
      const auto& e = static_cast<duckdb_list_entry*>(data)[row];
      // A MAP is stored as a list of struct entries: child 0 of the struct holds the keys and
      // child 1 the values.
      duckdb_vector entries = Duckdb().duckdb_list_vector_get_child(vec);
      duckdb_vector keys = Duckdb().duckdb_struct_vector_get_child(entries, 0);
      duckdb_vector values = Duckdb().duckdb_struct_vector_get_child(entries, 1);
      // DuckDB keeps a map's entries in the order stored, and compares maps in that order.
      ValueMap m;
      std::vector<std::string> order;
      // key is reused for every entry, and only its text is kept.
      Value key;
      // Each value is read straight into m under its key's text. order records the texts in stored
      // order, and Value::Map receives it alongside m.
      for (idx_t i = 0; i < e.length; ++i) {
        children[0].Read(keys, e.offset + i, key);
        std::string text = KeyText(key);
        children[1].Read(values, e.offset + i, m[text]);
        order.push_back(std::move(text));
      }
      out = Value::Map(std::move(m), std::move(order));
      return;
    }
    case DUCKDB_TYPE_STRUCT: {
      ValueMap m;
      // Each field's child vector is read at the same row as the struct itself.
      for (size_t i = 0; i < children.size(); ++i) {
        children[i].Read(Duckdb().duckdb_struct_vector_get_child(vec, i), row, m[names[i]]);
      }
      out = Value::Map(std::move(m));
      return;
    }
    case DUCKDB_TYPE_UNION: {
      // A struct vector whose first child is the tag, then one child per member.
      const uint8_t tag = static_cast<uint8_t*>(
          Duckdb().duckdb_vector_get_data(Duckdb().duckdb_struct_vector_get_child(vec, 0)))[row];
      // A tag beyond the members known to this Reader reads as null.
      if (tag >= children.size()) {
        out = Value();
        return;
      }
      // Member tag lives in child tag + 1, past the tag child at index 0, and is read at the same
      // row.
      children[tag].Read(Duckdb().duckdb_struct_vector_get_child(vec, tag + 1), row, out);
      return;
    }
    case DUCKDB_TYPE_BIT:
      // BIT and BIGNUM arrive as engine byte strings, which BitText and BignumText decode.
      out = Value::Text(BitText(StringOf(static_cast<duckdb_string_t*>(data)[row])));
      return;
    case DUCKDB_TYPE_BIGNUM:
      out = Value::NumberText(BignumText(StringOf(static_cast<duckdb_string_t*>(data)[row])));
      return;
    case DUCKDB_TYPE_TIME_NS:
      // TIME_NS counts nanoseconds since midnight, hence 9 fraction digits.
      out = Value::Text(ClockText(static_cast<int64_t*>(data)[row], 9));
      return;
    default:
      // Nothing else reaches a result (SQLNULL columns hold only nulls).
      out = Value();
      return;
  }
}

// Numbers and booleans are printed with fmt, and times as RFC 3339. Null, list and map keys give
// the empty string, and every other kind gives its AsString.
std::string Reader::KeyText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "";
    case Value::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Value::Kind::kInt:
      return fmt::format("{}", v.AsInt());
    case Value::Kind::kUint:
      return fmt::format("{}", v.AsUint());
    case Value::Kind::kFloat32:
      return fmt::format("{}", v.AsFloat32());
    case Value::Kind::kFloat64:
      return fmt::format("{}", v.AsFloat64());
    case Value::Kind::kTime:
      return FormatRFC3339(v.AsTime());
    case Value::Kind::kList:
    case Value::Kind::kMap:
      return "";
    default:
      return v.AsString();
  }
}

}  // namespace tessary::platform::sql::duckdb_impl
