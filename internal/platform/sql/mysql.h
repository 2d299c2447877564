// The MySQL backend of the SQL client, over libmariadb (it speaks to MySQL 8 and MariaDB alike).
//
// Connections always use TCP (a host "localhost" never means a local socket), the utf8mb4
// character set, matched-row counts for updates (CLIENT_FOUND_ROWS), no LOCAL INFILE, and are
// opened only when the pool first needs one. Queries are prepared, with their values bound, and
// read through the binary protocol, which carries FLOAT exact (the text protocol prints it with
// 6 digits); a query the server cannot prepare, and Exec without values, go through the text
// protocol (so USE, CREATE PROCEDURE and the like run). Rows are read one at a time from the
// server, never buffered whole; a value of any length is read whole.
// A context that ends sends "KILL QUERY <thread id>" on a side connection; the statement stops
// and the connection stays open.
//
// TLS: "require" and "verify-full" fail unless the connection really is encrypted; "verify-full"
// checks the certificate chain against the CA file and the certificate's name against
// server_name (or host when that is empty) itself, so a tunnel's local end can be dialled while
// the server's real name is checked.
//
// Values read, by column type: TINYINT/SMALLINT/MEDIUMINT/INT/BIGINT/YEAR -> Int or Uint (when
// unsigned) of 8/16/32/32/64/16 bits; FLOAT -> Float32; DOUBLE -> Float64; DECIMAL ->
// NumberText; BIT -> Uint; DATE, DATETIME and TIMESTAMP -> Time, the wall clock read as UTC
// (zero and partial dates such as "0000-00-00" stay Text); TIME -> Text; JSON, ENUM, SET and
// text -> Text; binary strings and blobs (character set 63) and GEOMETRY -> Bytes.
// Values bound: null, bool (as 1/0), integers, floats, text, number text (as DECIMAL), bytes (as
// a blob), times (the wall clock in their own zone). Errors carry the type "mysql.Error", the
// server's error number and SQLSTATE.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/platform/sql/driver.h"

namespace tessary::platform::sql {

struct MysqlOptions {
  std::string host;  // the address dialled
  int port = 3306;
  std::string user;
  std::string password;
  std::string database;  // "" for none
  // "disable" (no TLS), "require" (TLS without certificate checks) or "verify-full"; "" is
  // "disable".
  std::string sslmode;
  // The name verify-full checks the certificate against; "" for host.
  std::string server_name;
  // The certificate authorities verify-full trusts: a file of PEM certificates; "" for the
  // system's bundle (OpenSSL's default file, or the file SSL_CERT_FILE names).
  std::string ssl_ca;
  std::chrono::seconds connect_timeout{8};
  std::chrono::seconds read_timeout{30};
};

// Fails on options the client cannot use (an unknown sslmode); contacts no server.
Result<std::unique_ptr<Driver>> NewMysqlDriver(MysqlOptions options);

}  // namespace tessary::platform::sql
