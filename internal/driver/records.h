// The records that the workspace service, the engines, the MCP server and the page exchange, with
// their wire JSON: keys in declared order, lower camel case, and the omissions noted per field.
// FromJson reads a record with kind errors; a missing or null key leaves the field's default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timetext.h"
#include "internal/base/value.h"

namespace tessary::driver {

// Row values on the wire: integers beyond ±(2^53−1) as decimal text, times as RFC 3339 text,
// bytes as {"$tessaryBytes": lower-case hex} (the page shows them as \x hex and sends the same
// object back), NaN and the infinities as "NaN", "Infinity" and "-Infinity", float32 in its own
// shortest form, nested values alike.
OrderedJson ValueToJson(const Value& v);
// The bytes of a {"$tessaryBytes": hex} object; nullopt for any other value.
std::optional<std::string> BytesFromJson(const OrderedJson& j);
// A row as a JSON list in column order (a null row is an empty list).
OrderedJson RowToJson(const Row& row);
// The row value of a JSON value: numbers keep their kind (number text stays number text),
// lists and objects become nested values.
Value ValueFromJson(const OrderedJson& j);

struct SSHOptions {
  bool enabled = false;
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string auth;      // "password", "key" or "agent"
  std::string password;  // omitted when empty, never stored
  bool saved_password = false;
  std::string key_path;
  std::string passphrase;  // omitted when empty, never stored
  bool saved_passphrase = false;
  std::string fingerprint;  // pinned host-key fingerprint

  OrderedJson ToJson() const;
  static tessary::Result<SSHOptions> FromJson(const OrderedJson& j);
  bool operator==(const SSHOptions&) const = default;
};

// A saved connection, keys in the order of the saved-connection file.
struct Connection {
  SSHOptions ssh;
  std::string auth_database;
  std::string server_name;  // TLS name of the server when it differs from host
  bool read_only = false;
  std::string color;
  std::string id;
  std::string name;
  std::string driver;  // engine id
  std::string host;
  int64_t port = 0;
  std::string database;
  std::string username;
  std::string password;  // omitted when empty, never stored
  std::string ssl;       // "disable", "require" or "verify-full"; empty is "disable"
  std::string environment;
  bool saved_password = false;

  OrderedJson ToJson() const;
  static tessary::Result<Connection> FromJson(const OrderedJson& j);
  bool operator==(const Connection&) const = default;
};

struct Filter {
  std::string column;
  std::string op;  // "operator" on the wire
  std::string value;

  OrderedJson ToJson() const;
  static tessary::Result<Filter> FromJson(const OrderedJson& j);
  bool operator==(const Filter&) const = default;
};

// One browse, query or catalog request.
struct Request {
  bool stream = false;       // omitted when false
  bool page_stream = false;  // never serialised: set by the SQL session's page streaming
  std::string scope;         // "app" or "database"
  std::string id;            // connection id
  std::string schema;
  std::string table;
  std::string sql;
  int64_t page = 0;
  int64_t page_size = 0;
  std::vector<Filter> filters;
  std::string sort;
  bool desc = false;
  bool execute = false;
  std::string request_id;

  OrderedJson ToJson() const;
  static tessary::Result<Request> FromJson(const OrderedJson& j);
  bool operator==(const Request&) const = default;
};

struct Column {
  std::string name;
  std::string type;  // the engine's own type text
  bool nullable = false;
  bool primary = false;
  bool auto_increment = false;  // omitted when false
  OrderedJson default_value;    // "default": the catalog's default as it stands, or null
  bool generated = false;       // computed by the server, never written; omitted when false

  OrderedJson ToJson() const;
  static tessary::Result<Column> FromJson(const OrderedJson& j);
  bool operator==(const Column&) const = default;
};

// One page or one statement's outcome.
struct Result {
  std::vector<Column> columns;
  std::vector<Row> rows;
  int64_t total = 0;  // -1 when not counted
  bool has_more = false;
  int64_t duration = 0;  // milliseconds
  int64_t affected = 0;

  OrderedJson ToJson() const;
  static tessary::Result<Result> FromJson(const OrderedJson& j);
};

struct Table {
  std::string name;
  std::string type;

  OrderedJson ToJson() const;
  static tessary::Result<Table> FromJson(const OrderedJson& j);
  bool operator==(const Table&) const = default;
};

struct ForeignKey {
  std::string column;  // the referencing column
  std::string table;
  std::string schema;
  std::string target;  // the referenced column

  OrderedJson ToJson() const;
  static tessary::Result<ForeignKey> FromJson(const OrderedJson& j);
  bool operator==(const ForeignKey&) const = default;
};

struct TableInfo {
  std::vector<Column> columns;
  std::string creation;
  std::vector<ForeignKey> references;

  OrderedJson ToJson() const;
  static tessary::Result<TableInfo> FromJson(const OrderedJson& j);
  bool operator==(const TableInfo&) const = default;
};

// One running operation, of the server or of the application.
struct Process {
  std::string id;
  std::string connection_id;
  std::string source;  // "database" or "app"
  std::string query;
  std::string state;
  std::string user;
  std::string database;
  ZonedTime started_at;
  bool can_cancel = false;

  OrderedJson ToJson() const;
  static tessary::Result<Process> FromJson(const OrderedJson& j);
  bool operator==(const Process&) const = default;
};

// One staged edit. Original and values are JSON objects from name to value, kept in the order
// the page sent them; numbers stay number text when the batch was read that way.
struct Change {
  std::string key;
  std::string kind;
  std::string schema;
  std::string table;
  OrderedJson original = OrderedJson::object();
  OrderedJson values = OrderedJson::object();

  OrderedJson ToJson() const;
  static tessary::Result<Change> FromJson(const OrderedJson& j);
  bool operator==(const Change&) const = default;
};

struct ChangeRequest {
  std::string id;  // connection id
  std::vector<Change> changes;
  std::string request_id;

  OrderedJson ToJson() const;
  static tessary::Result<ChangeRequest> FromJson(const OrderedJson& j);
  bool operator==(const ChangeRequest&) const = default;
};

// One statement of a change batch.
struct Statement {
  std::string preview;  // values as literals, ending in ";"
  std::string key;      // the change it belongs to
  std::string sql;      // with bind markers; a JSON command for document and key engines
  std::vector<OrderedJson> args;

  OrderedJson ToJson() const;
  static tessary::Result<Statement> FromJson(const OrderedJson& j);
  bool operator==(const Statement&) const = default;
};

struct Index {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  bool primary = false;
  std::string type;
  std::string definition;
  std::string protected_reason;  // why it may not be dropped; empty when it may
  std::string note;

  OrderedJson ToJson() const;
  static tessary::Result<Index> FromJson(const OrderedJson& j);
  bool operator==(const Index&) const = default;
};

struct IndexCatalog {
  std::vector<Index> indexes;
  bool can_create = false;
  std::string note;

  OrderedJson ToJson() const;
  static tessary::Result<IndexCatalog> FromJson(const OrderedJson& j);
  bool operator==(const IndexCatalog&) const = default;
};

struct Routine {
  std::string id;
  std::string name;
  std::string kind;
  std::string arguments;
  std::string definition;
  bool complete = false;
  std::string sql_mode;  // never serialised: the SQL mode saved with the routine
  std::string note;      // omitted when empty

  OrderedJson ToJson() const;
  static tessary::Result<Routine> FromJson(const OrderedJson& j);
  bool operator==(const Routine&) const = default;
};

struct RoutineSave {
  std::string id;  // connection id
  std::string schema;
  std::string routine_id;
  std::string original;    // the definition as it was loaded
  std::string definition;  // the new definition

  OrderedJson ToJson() const;
  static tessary::Result<RoutineSave> FromJson(const OrderedJson& j);
  bool operator==(const RoutineSave&) const = default;
};

// What an engine adds to an SQL export (never serialised).
struct ExportPlan {
  std::string before_structure;
  std::string after_structure;
  std::string after_data;
  std::vector<std::string> omit_columns;
};

// What a stash recorder receives before a change replaces or removes rows (never serialised).
struct StashCapture {
  std::string schema;
  std::string table;
  std::string kind;                             // the change kind
  std::vector<Column> columns;                  // the columns of the captured rows
  std::vector<Row> rows;                        // the rows as they are before the change
  OrderedJson changes = OrderedJson::object();  // the values the change writes; empty for a delete
};

}  // namespace tessary::driver
