// The PostgreSQL backend of the SQL client, over libpq.
//
// Connections are opened with keyword parameters (never a URL holding the password), UTF-8 client
// encoding, and only when the pool first needs one. Statements run through the extended protocol
// (one statement per call), parameters travel untyped as text and results arrive one row at a time.
// A context that ends sends the server a cancel request for the running statement.
//
// Values read, by result type: bool -> Bool; int2/int4/int8 -> Int of 16/32/64 bits; oid -> Uint
// of 32 bits; float4 -> Float32; float8 -> Float64; numeric -> NumberText (its special values as
// Text); bytea -> Bytes; date, timestamp (as UTC) and timestamptz -> Time while the session's
// DateStyle is ISO (otherwise, and for values outside the calendar such as infinity, Text);
// every other type -> Text in the server's own output form.
// Values bound: null, bool, integers, floats (shortest form; NaN and infinities by name), text,
// number text and rendered values as they stand, bytes as bytea hex text, times as RFC 3339 text.
// Column types are the server's type names ("int4", "varchar", "_text"); nullability is not told
// by the protocol's row description, so it is false. Errors carry the type "postgres.Error" and
// the server's SQLSTATE.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/platform/sql/driver.h"

namespace tessary::platform::sql {

struct PostgresOptions {
  // The server's name: dialled unless hostaddr is set, and the name TLS checks the certificate
  // against and sends as the server name indication.
  std::string host;
  // A numeric address dialled in place of resolving host ("" for none), as for a tunnel's local
  // end while host keeps the server's real name.
  std::string hostaddr;
  int port = 5432;
  std::string user;
  std::string password;
  std::string database;
  // "disable" (no TLS), "require" (TLS without certificate checks) or "verify-full" (TLS with
  // the certificate chain and host name checked); "" is "disable".
  std::string sslmode;
  // The certificate authorities verify-full trusts: a file of PEM certificates; "" for the
  // system's bundle (OpenSSL's default file, or the file SSL_CERT_FILE names).
  std::string sslrootcert;
  std::chrono::seconds connect_timeout{8};
};

// Fails on options the client cannot use (an unknown sslmode); contacts no server.
Result<std::unique_ptr<Driver>> NewPostgresDriver(PostgresOptions options);

}  // namespace tessary::platform::sql
