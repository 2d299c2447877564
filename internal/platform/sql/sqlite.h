// The SQLite backend of the SQL client: a database file opened in process.
//
// Values read: integer -> Int (64 bits), real -> Float64, text -> Text, blob -> Bytes, null.
// Values bound: null, bool (0/1), signed and unsigned integers that fit 64 signed bits, floats,
// text, bytes, number text (as text), rendered values (as text) and times (RFC 3339 text).
// Column types are the declared types ("" for expressions); a column is nullable when it comes
// straight from a table column declared without NOT NULL and outside the primary key.
// Errors carry the type "sqlite.Error" and SQLite's primary and extended result codes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/sql/driver.h"

namespace tessary::platform::sql {

struct SqliteOptions {
  std::string path;        // the database file; created when missing unless read_only
  bool read_only = false;  // opens the file read-only; a missing file is then an error
};

// The URI each connection opens: "file:" with the path escaped ("%", "?", "#", spaces and other
// characters outside a URL path), and "?mode=ro" when read-only.
std::string SqliteURI(std::string_view path, bool read_only);

// Session settings such as the busy time-out and foreign-key enforcement are the caller's, set
// per connection through Options::on_connect.
std::unique_ptr<Driver> NewSqliteDriver(SqliteOptions options);

}  // namespace tessary::platform::sql
