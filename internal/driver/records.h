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
#include "internal/base/record_json.h"
#include "internal/base/timetext.h"
#include "internal/base/value.h"

namespace tessary {

// Rows as record fields: RowToJson, and a JSON list of values read back (a non-list is a kind
// error).
OrderedJson FieldJson(const Row& row);
void ReadFieldJson(JsonFields& fields, std::string_view key, const OrderedJson& j, Row& row);

}  // namespace tessary

namespace tessary::driver {

// The wire rule of row values: integers beyond ±(2^53−1) become their decimal text, times RFC
// 3339 text; every other value stays as it is.
Value WireValue(Value v);
// Row values on the wire: WireValue, bytes as {"$tessaryBytes": lower-case hex} (the page shows
// them as \x hex and sends the same object back), NaN and the infinities as "NaN", "Infinity" and
// "-Infinity", float32 in its own shortest form, nested values alike.
OrderedJson ValueToJson(const Value& v);
// The bytes of a {"$tessaryBytes": hex} object; nullopt for any other value.
std::optional<std::string> BytesFromJson(const OrderedJson& j);
// A row as a JSON list in column order (a null row is an empty list).
OrderedJson RowToJson(const Row& row);
// The same values written straight as JSON text onto out: the bytes WriteJson gives for
// ValueToJson and RowToJson, without building a JSON value first.
void AppendValueJson(std::string& out, const Value& v);
void AppendRowJson(std::string& out, const Row& row);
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

  template <class F>
  void Fields(F& f) {
    f("enabled", enabled);
    f("host", host);
    f("port", port);
    f("username", username);
    f("auth", auth);
    f("password", password, kOmitEmpty);
    f("savedPassword", saved_password);
    f("keyPath", key_path);
    f("passphrase", passphrase, kOmitEmpty);
    f("savedPassphrase", saved_passphrase);
    f("fingerprint", fingerprint);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
  static tessary::Result<SSHOptions> FromJson(const OrderedJson& j) {
    return RecordFromJson<SSHOptions>(j, "SSHOptions");
  }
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

  template <class F>
  void Fields(F& f) {
    f("ssh", ssh);
    f("authDatabase", auth_database);
    f("serverName", server_name);
    f("readOnly", read_only);
    f("color", color);
    f("id", id);
    f("name", name);
    f("driver", driver);
    f("host", host);
    f("port", port);
    f("database", database);
    f("username", username);
    f("password", password, kOmitEmpty);
    f("ssl", ssl);
    f("environment", environment);
    f("savedPassword", saved_password);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
  static tessary::Result<Connection> FromJson(const OrderedJson& j) {
    return RecordFromJson<Connection>(j, "Connection");
  }
  bool operator==(const Connection&) const = default;
};

struct Filter {
  std::string column;
  std::string op;  // "operator" on the wire
  std::string value;

  template <class F>
  void Fields(F& f) {
    f("column", column);
    f("operator", op);
    f("value", value);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
  static tessary::Result<Filter> FromJson(const OrderedJson& j) {
    return RecordFromJson<Filter>(j, "Filter");
  }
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

  template <class F>
  void Fields(F& f) {
    f("stream", stream, kOmitEmpty);
    f("scope", scope);
    f("id", id);
    f("schema", schema);
    f("table", table);
    f("sql", sql);
    f("page", page);
    f("pageSize", page_size);
    f("filters", filters);
    f("sort", sort);
    f("desc", desc);
    f("execute", execute);
    f("requestId", request_id);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
  static tessary::Result<Request> FromJson(const OrderedJson& j) {
    return RecordFromJson<Request>(j, "Request");
  }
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

  template <class F>
  void Fields(F& f) {
    f("name", name);
    f("type", type);
    f("nullable", nullable);
    f("primary", primary);
    f("autoIncrement", auto_increment, kOmitEmpty);
    f("default", default_value);
    f("generated", generated, kOmitEmpty);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
  static tessary::Result<Column> FromJson(const OrderedJson& j) {
    return RecordFromJson<Column>(j, "Column");
  }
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

  template <class F>
  void Fields(F& f) {
    f("columns", columns);
    f("rows", rows);
    f("total", total);
    f("hasMore", has_more);
    f("duration", duration);
    f("affected", affected);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
  static tessary::Result<Result> FromJson(const OrderedJson& j) {
    return RecordFromJson<Result>(j, "Result");
  }
};

// Result::ToJson with the rows as one JSON text written straight from their values
// (MakeJsonText): the same bytes once written, without a JSON value per cell or row.
OrderedJson ResultJsonWithRowTexts(const Result& r);

struct Table {
  std::string name;
  std::string type;

  template <class F>
  void Fields(F& f) {
    f("name", name);
    f("type", type);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
  static tessary::Result<Table> FromJson(const OrderedJson& j) {
    return RecordFromJson<Table>(j, "Table");
  }
  bool operator==(const Table&) const = default;
};

struct ForeignKey {
  std::string column;  // the referencing column
  std::string table;
  std::string schema;
  std::string target;  // the referenced column

  template <class F>
  void Fields(F& f) {
    f("column", column);
    f("table", table);
    f("schema", schema);
    f("target", target);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
  static tessary::Result<ForeignKey> FromJson(const OrderedJson& j) {
    return RecordFromJson<ForeignKey>(j, "ForeignKey");
  }
  bool operator==(const ForeignKey&) const = default;
};

struct TableInfo {
  std::vector<Column> columns;
  std::string creation;
  std::vector<ForeignKey> references;

  template <class F>
  void Fields(F& f) {
    f("columns", columns);
    f("creation", creation);
    f("references", references);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
  static tessary::Result<TableInfo> FromJson(const OrderedJson& j) {
    return RecordFromJson<TableInfo>(j, "TableInfo");
  }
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

  template <class F>
  void Fields(F& f) {
    f("id", id);
    f("connectionId", connection_id);
    f("source", source);
    f("query", query);
    f("state", state);
    f("user", user);
    f("database", database);
    f("startedAt", started_at);
    f("canCancel", can_cancel);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
  static tessary::Result<Process> FromJson(const OrderedJson& j) {
    return RecordFromJson<Process>(j, "Process");
  }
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

  template <class F>
  void Fields(F& f) {
    f("key", key);
    f("kind", kind);
    f("schema", schema);
    f("table", table);
    f("original", original, kObjectOnly);
    f("values", values, kObjectOnly);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
  static tessary::Result<Change> FromJson(const OrderedJson& j) {
    return RecordFromJson<Change>(j, "Change");
  }
  bool operator==(const Change&) const = default;
};

struct ChangeRequest {
  std::string id;  // connection id
  std::vector<Change> changes;
  std::string request_id;

  template <class F>
  void Fields(F& f) {
    f("id", id);
    f("changes", changes);
    f("requestId", request_id);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
  static tessary::Result<ChangeRequest> FromJson(const OrderedJson& j) {
    return RecordFromJson<ChangeRequest>(j, "ChangeRequest");
  }
  bool operator==(const ChangeRequest&) const = default;
};

// One statement of a change batch.
struct Statement {
  std::string preview;  // values as literals, ending in ";"
  std::string key;      // the change it belongs to
  std::string sql;      // with bind markers; a JSON command for document and key engines
  std::vector<OrderedJson> args;

  template <class F>
  void Fields(F& f) {
    f("preview", preview);
    f("key", key);
    f("sql", sql);
    f("args", args);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
  static tessary::Result<Statement> FromJson(const OrderedJson& j) {
    return RecordFromJson<Statement>(j, "Statement");
  }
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

  template <class F>
  void Fields(F& f) {
    f("name", name);
    f("columns", columns);
    f("unique", unique);
    f("primary", primary);
    f("type", type);
    f("definition", definition);
    f("protectedReason", protected_reason);
    f("note", note);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
  static tessary::Result<Index> FromJson(const OrderedJson& j) {
    return RecordFromJson<Index>(j, "Index");
  }
  bool operator==(const Index&) const = default;
};

struct IndexCatalog {
  std::vector<Index> indexes;
  bool can_create = false;
  std::string note;

  template <class F>
  void Fields(F& f) {
    f("indexes", indexes);
    f("canCreate", can_create);
    f("note", note);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
  static tessary::Result<IndexCatalog> FromJson(const OrderedJson& j) {
    return RecordFromJson<IndexCatalog>(j, "IndexCatalog");
  }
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

  template <class F>
  void Fields(F& f) {
    f("id", id);
    f("name", name);
    f("kind", kind);
    f("arguments", arguments);
    f("definition", definition);
    f("complete", complete);
    f("note", note, kOmitEmpty);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
  static tessary::Result<Routine> FromJson(const OrderedJson& j) {
    return RecordFromJson<Routine>(j, "Routine");
  }
  bool operator==(const Routine&) const = default;
};

struct RoutineSave {
  std::string id;  // connection id
  std::string schema;
  std::string routine_id;
  std::string original;    // the definition as it was loaded
  std::string definition;  // the new definition

  template <class F>
  void Fields(F& f) {
    f("id", id);
    f("schema", schema);
    f("routineId", routine_id);
    f("original", original);
    f("definition", definition);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
  static tessary::Result<RoutineSave> FromJson(const OrderedJson& j) {
    return RecordFromJson<RoutineSave>(j, "RoutineSave");
  }
  bool operator==(const RoutineSave&) const = default;
};

// What an engine adds to an SQL export (never serialised).
struct ExportPlan {
  std::string before_all;  // the script's first statements, before any DROP or structure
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
