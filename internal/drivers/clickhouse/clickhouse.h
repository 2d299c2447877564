// The ClickHouse engine: a ClickHouse server reached over the native protocol through our own
// client, with the client's pool. ClickHouse has no transactions: row updates and deletes of a
// change batch become synchronous ALTER TABLE mutations, each first checked to match exactly one
// row, and a batch runs statement by statement, reporting the changes already committed when one
// fails. Column type changes are limited to a fixed list of simple types.
//
// Statements that an older server cannot run are replaced by an equivalent for it (the server's
// version comes from its handshake): the column list without "position", the process list
// without "current_database", mutations awaited through system.mutations instead of
// "mutations_sync" (the preview shows them so); a column rename, the index list and a change to
// the Bool type, which it lacks, are refused with the version they need.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/driver/driver.h"
#include "internal/platform/clickhouse/clickhouse.h"

namespace tessary::drivers::clickhouse {

// The registry entry of "clickhouse".
driver::Spec MakeSpec();
// Adds the entry to the process-wide registry.
void Register();

// The client settings of a connection: one address, the credentials and database, TLS as the
// connection's ssl asks, 8 seconds to connect and 30 to read.
platform::clickhouse::Options ClientOptions(const driver::Connection& conn);

// The catalog statements a server of this version runs.
struct ServerStatements {
  std::string columns;    // binds database and table
  std::string processes;  // binds the listing's own query id
  bool mutations_sync = false;
  bool rename_column = false;
  bool skipping_index_list = false;
  bool bool_type = false;
};
ServerStatements StatementsFor(const platform::clickhouse::ServerInfo& server);

// The statement of an update or delete rewritten as a synchronous mutation: "UPDATE q SET " as
// "ALTER TABLE q UPDATE ", "DELETE FROM q" as "ALTER TABLE q DELETE", one final ";" dropped and
// " SETTINGS mutations_sync = 2" appended where the server has the setting.
std::string MutationSQL(std::string_view sql, const driver::Change& change, bool mutations_sync);

// "ALTER TABLE <table> MODIFY COLUMN <column> <type>" for the simple types alone (a Nullable
// wrapper allowed).
tessary::Result<std::string> ColumnTypeStatement(std::string_view qualified_table,
                                                 std::string_view new_type,
                                                 const driver::Column& column);

// Opens a session on conn. Contacts no server and cannot fail.
tessary::Result<std::shared_ptr<driver::Session>> Open(const Context& ctx,
                                                       const driver::Connection& conn);

}  // namespace tessary::drivers::clickhouse
