// The DuckDB backend of the SQL client: a database file opened in process.
//
// One DuckDB instance serves each absolute path in the whole process (two instances on one file
// would overwrite each other's checkpoints); every driver on that path shares it. Opening a path
// read-only while a read-write instance of it is open fails with DuckDB's own message.
//
// Values read: BOOLEAN -> Bool; signed and unsigned integers -> Int/Uint with their width;
// FLOAT/DOUBLE -> Float32/Float64; HUGEINT, UHUGEINT and DECIMAL -> NumberText; VARCHAR, UUID,
// ENUM, TIME and INTERVAL -> Text; BLOB -> Bytes; DATE and the TIMESTAMP kinds -> Time (UTC),
// their infinities and dates outside the years 1 to 9999 -> DuckDB's own text of them; LIST and
// ARRAY -> List; STRUCT and MAP -> Map (map keys as their text). Values bound: null, bool,
// integers, floats, bytes, and everything else as text, which DuckDB casts to the type it infers
// for the marker. Errors carry the type "duckdb.Error".
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/sql/driver.h"

namespace tessary::platform::sql {

struct DuckdbOptions {
  std::string path;        // the database file, absolute; created when missing unless read_only
  bool read_only = false;  // DuckDB's READ_ONLY access mode; a missing file is then an error
};

// Opens (or joins) the process-wide instance of the file now, so that a file DuckDB cannot open
// fails here with DuckDB's error. Connections are opened by the returned driver.
Result<std::unique_ptr<Driver>> OpenDuckdb(const DuckdbOptions& options);

}  // namespace tessary::platform::sql
