// DuckDB's C library, opened on first use rather than at program start: it is large, and most runs
// never open a DuckDB file. Only the functions this package calls are looked up.
#pragma once

#include <duckdb.h>

#include <string>

namespace tessary::platform::sql {

// clang-format off
#define TESSARY_DUCKDB_FUNCTIONS(X) \
  X(duckdb_array_type_array_size) \
  X(duckdb_array_type_child_type) \
  X(duckdb_array_vector_get_child) \
  X(duckdb_bind_blob) \
  X(duckdb_bind_boolean) \
  X(duckdb_bind_double) \
  X(duckdb_bind_float) \
  X(duckdb_bind_int64) \
  X(duckdb_bind_null) \
  X(duckdb_bind_uint64) \
  X(duckdb_bind_varchar_length) \
  X(duckdb_close) \
  X(duckdb_column_count) \
  X(duckdb_column_logical_type) \
  X(duckdb_column_name) \
  X(duckdb_connect) \
  X(duckdb_create_config) \
  X(duckdb_create_date) \
  X(duckdb_create_instance_cache) \
  X(duckdb_create_timestamp) \
  X(duckdb_create_timestamp_ms) \
  X(duckdb_create_timestamp_ns) \
  X(duckdb_create_timestamp_s) \
  X(duckdb_create_timestamp_tz) \
  X(duckdb_data_chunk_get_size) \
  X(duckdb_data_chunk_get_vector) \
  X(duckdb_decimal_internal_type) \
  X(duckdb_decimal_scale) \
  X(duckdb_decimal_width) \
  X(duckdb_destroy_config) \
  X(duckdb_destroy_data_chunk) \
  X(duckdb_destroy_extracted) \
  X(duckdb_destroy_logical_type) \
  X(duckdb_destroy_prepare) \
  X(duckdb_destroy_result) \
  X(duckdb_destroy_value) \
  X(duckdb_disconnect) \
  X(duckdb_enum_dictionary_size) \
  X(duckdb_enum_dictionary_value) \
  X(duckdb_enum_internal_type) \
  X(duckdb_execute_prepared) \
  X(duckdb_execute_prepared_streaming) \
  X(duckdb_extract_statements) \
  X(duckdb_extract_statements_error) \
  X(duckdb_fetch_chunk) \
  X(duckdb_free) \
  X(duckdb_from_time) \
  X(duckdb_from_time_tz) \
  X(duckdb_get_or_create_from_cache) \
  X(duckdb_get_type_id) \
  X(duckdb_get_varchar) \
  X(duckdb_interrupt) \
  X(duckdb_list_type_child_type) \
  X(duckdb_list_vector_get_child) \
  X(duckdb_logical_type_get_alias) \
  X(duckdb_map_type_key_type) \
  X(duckdb_map_type_value_type) \
  X(duckdb_nparams) \
  X(duckdb_prepare_error) \
  X(duckdb_prepare_extracted_statement) \
  X(duckdb_prepared_statement_type) \
  X(duckdb_query) \
  X(duckdb_result_error) \
  X(duckdb_result_error_type) \
  X(duckdb_rows_changed) \
  X(duckdb_set_config) \
  X(duckdb_struct_type_child_count) \
  X(duckdb_struct_type_child_name) \
  X(duckdb_struct_type_child_type) \
  X(duckdb_struct_vector_get_child) \
  X(duckdb_union_type_member_count) \
  X(duckdb_union_type_member_type) \
  X(duckdb_vector_get_data) \
  X(duckdb_vector_get_validity)

// clang-format on

struct DuckdbLibrary {
#define TESSARY_DUCKDB_POINTER(name) decltype(&::name) name = nullptr;
  TESSARY_DUCKDB_FUNCTIONS(TESSARY_DUCKDB_POINTER)
#undef TESSARY_DUCKDB_POINTER
  std::string error;  // why the library could not be opened; empty once it is
};

// The library, opened by the first call (from any thread). libduckdb.so is looked for next to the
// executable first, then where the dynamic linker looks.
const DuckdbLibrary& Duckdb();

}  // namespace tessary::platform::sql
