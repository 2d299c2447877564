// The MySQL engine: a MySQL 8 or MariaDB server reached over the network, through a pool of at
// most four connections opened when first needed. Its change batches refuse tables that cannot
// roll back, run structure and index statements one by one (the server commits them itself),
// and change a column's type by restating the column's whole definition.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timetext.h"
#include "internal/driver/driver.h"
#include "internal/platform/sql/mysql.h"

namespace tessary::drivers::mysql {

// The registry entry of "mysql".
driver::Spec MakeSpec();
// Adds the entry to the process-wide registry.
void Register();

// The client settings of a connection: its address, credentials, database and TLS mode, the
// certificate checked against serverName when it is set (a tunnel's local end is dialled).
platform::sql::MysqlOptions ClientOptions(const driver::Connection& conn);

// What the catalog tells of a column beyond its Column record.
struct ColumnDetails {
  std::string extra;       // EXTRA: auto_increment, DEFAULT_GENERATED, on update ..., INVISIBLE
  std::string comment;     // COLUMN_COMMENT
  std::string generation;  // GENERATION_EXPRESSION ("" for a stored column)
  std::string charset;     // CHARACTER_SET_NAME ("" when none)
  std::string collation;   // COLLATION_NAME
  bool srid = false;       // a spatial reference id is set (MySQL 8)
};

// "ALTER TABLE <table> MODIFY COLUMN <column> <definition>": the column restated with the new
// type and everything else it had. mariadb reads the server's form of defaults: a quoted
// literal, "NULL" for none, anything else an expression (MySQL 8 marks expressions
// DEFAULT_GENERATED in extra). Attributes the rebuild cannot restate are named in a comment.
tessary::Result<std::string> ColumnTypeStatement(std::string_view qualified_table,
                                                 std::string_view new_type,
                                                 const driver::Column& column,
                                                 const ColumnDetails& details, bool mariadb);

// A statement that the server's process list showed, for cancelling that statement and no
// other that its connection runs later.
struct ListedStatement {
  int64_t thread = 0;  // the connection
  // The list showed the connection; else whatever it runs is meant.
  bool seen = false;
  std::string query;  // the statement's text ("" when the connection was idle)
  ZonedTime started;  // when the statement started, to the second
  // MariaDB's number of the statement; MySQL 8 has none.
  std::optional<int64_t> query_id;
};

// Stops the listed statement: by its number where the server has one, else only after seeing,
// from another connection, its connection still run it (without numbers, a statement that
// starts in between is the one risk left). Never the connection that sends the kill. "query is
// no longer running" when the statement has ended.
Status CancelListed(const Context& ctx, platform::sql::DB& db, const ListedStatement& listed);

// Opens a session on conn; fails only on settings the client rejects. Contacts no server.
tessary::Result<std::shared_ptr<driver::Session>> Open(const Context& ctx,
                                                       const driver::Connection& conn);

}  // namespace tessary::drivers::mysql
