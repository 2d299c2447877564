#include "internal/driver/records.h"

#include <cmath>

#include "internal/base/ids.h"

namespace tessary::driver {

namespace {

constexpr int64_t kMaxSafeInteger = (int64_t{1} << 53) - 1;
constexpr std::string_view kBytesKey = "$tessaryBytes";

// A float as JSON: NaN and the infinities have no JSON number, so they cross as their text.
template <typename F>
OrderedJson FloatJson(F f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-Infinity" : "Infinity";
  if constexpr (std::is_same_v<F, float>) {
    return MakeNumberText(FormatJsonNumber(f));
  } else {
    return f;
  }
}

// Readers for the field kinds that JsonFields leaves to its callers. Each returns the first kind
// error, naming the record and key; a missing or null key leaves the field as it is.
class Fields : public JsonFields {
 public:
  Fields(const OrderedJson& j, std::string_view record) : JsonFields(j, record) {}

  template <typename T>
  Fields& List(std::string_view key, std::vector<T>& out) {
    const OrderedJson* v = Want(key, &OrderedJson::is_array, "array");
    if (!v) return *this;
    std::vector<T> items;
    items.reserve(v->size());
    for (const auto& item : *v) {
      auto r = T::FromJson(item);
      if (!r) {
        SetError(r.error());
        return *this;
      }
      items.push_back(std::move(*r));
    }
    out = std::move(items);
    return *this;
  }

  Fields& Record(std::string_view key, SSHOptions& out) {
    const OrderedJson* v = Want(key, &OrderedJson::is_object, "object");
    if (!v) return *this;
    auto r = SSHOptions::FromJson(*v);
    if (r) {
      out = std::move(*r);
    } else {
      SetError(r.error());
    }
    return *this;
  }

  Fields& Strings(std::string_view key, std::vector<std::string>& out) {
    const OrderedJson* v = Want(key, &OrderedJson::is_array, "array");
    if (!v) return *this;
    std::vector<std::string> items;
    for (const auto& item : *v) {
      if (!item.is_string()) {
        KindError(key, "array of strings");
        return *this;
      }
      items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return *this;
  }

  Fields& Object(std::string_view key, OrderedJson& out) {
    if (const OrderedJson* v = Want(key, &OrderedJson::is_object, "object")) out = *v;
    return *this;
  }

  Fields& Any(std::string_view key, OrderedJson& out) {
    if (!ok()) return *this;
    const OrderedJson* v = Raw(key);
    out = v ? *v : OrderedJson();
    return *this;
  }

  Fields& Values(std::string_view key, std::vector<OrderedJson>& out) {
    const OrderedJson* v = Want(key, &OrderedJson::is_array, "array");
    if (v) out.assign(v->begin(), v->end());
    return *this;
  }

  Fields& Rows(std::string_view key, std::vector<Row>& out) {
    const OrderedJson* v = Want(key, &OrderedJson::is_array, "array");
    if (!v) return *this;
    std::vector<Row> rows;
    rows.reserve(v->size());
    for (const auto& item : *v) {
      if (!item.is_array()) {
        KindError(key, "array of rows");
        return *this;
      }
      ValueList values;
      values.reserve(item.size());
      for (const auto& cell : item) values.push_back(ValueFromJson(cell));
      rows.push_back(std::make_shared<const ValueList>(std::move(values)));
    }
    out = std::move(rows);
    return *this;
  }

  Fields& Time(std::string_view key, ZonedTime& out) {
    const OrderedJson* v = Want(key, &OrderedJson::is_string, "time");
    if (!v) return *this;
    auto t = ParseRFC3339(v->get_ref<const std::string&>());
    if (t) {
      out = *t;
    } else {
      KindError(key, "time");
    }
    return *this;
  }

 private:
  // The value of key when it has the wanted kind; reports a kind error otherwise.
  const OrderedJson* Want(std::string_view key, bool (OrderedJson::*is)() const noexcept,
                          std::string_view want) {
    if (!ok()) return nullptr;
    const OrderedJson* v = Raw(key);
    if (!v) return nullptr;
    if (!(v->*is)()) {
      KindError(key, want);
      return nullptr;
    }
    return v;
  }
};

template <typename T>
OrderedJson ListJson(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(item.ToJson());
  return out;
}

OrderedJson StringsJson(const std::vector<std::string>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

template <typename T>
tessary::Result<T> Finish(const Fields& f, T&& out) {
  if (!f.ok()) return Fail(f.status().error());
  return std::forward<T>(out);
}

}  // namespace

OrderedJson ValueToJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return nullptr;
    case Value::Kind::kBool:
      return v.AsBool();
    case Value::Kind::kInt: {
      int64_t n = v.AsInt();
      if (n > kMaxSafeInteger || n < -kMaxSafeInteger) return std::to_string(n);
      return n;
    }
    case Value::Kind::kUint: {
      uint64_t n = v.AsUint();
      if (n > static_cast<uint64_t>(kMaxSafeInteger)) return std::to_string(n);
      return n;
    }
    case Value::Kind::kFloat32:
      return FloatJson(v.AsFloat32());
    case Value::Kind::kFloat64:
      return FloatJson(v.AsFloat64());
    case Value::Kind::kBytes: {
      OrderedJson out = OrderedJson::object();
      out[kBytesKey] = HexEncode(v.AsString());
      return out;
    }
    case Value::Kind::kText:
    case Value::Kind::kRendered:
      return v.AsString();
    case Value::Kind::kNumberText:
      return MakeNumberText(v.AsString());
    case Value::Kind::kTime:
      return FormatRFC3339(v.AsTime());
    case Value::Kind::kList: {
      OrderedJson out = OrderedJson::array();
      for (const auto& item : v.AsList()) out.push_back(ValueToJson(item));
      return out;
    }
    case Value::Kind::kMap: {
      OrderedJson out = OrderedJson::object();
      for (const auto& [key, item] : v.AsMap()) out[key] = ValueToJson(item);
      return out;
    }
  }
  return nullptr;
}

OrderedJson RowToJson(const Row& row) {
  OrderedJson out = OrderedJson::array();
  if (!row) return out;
  for (const auto& v : *row) out.push_back(ValueToJson(v));
  return out;
}

std::optional<std::string> BytesFromJson(const OrderedJson& j) {
  if (!j.is_object() || j.size() != 1) return std::nullopt;
  auto it = j.find(kBytesKey);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return HexDecode(it->get_ref<const std::string&>());
}

Value ValueFromJson(const OrderedJson& j) {
  if (IsNumberText(j)) return Value::NumberText(NumberText(j));
  if (auto bytes = BytesFromJson(j)) return Value::Bytes(std::move(*bytes));
  switch (j.type()) {
    case nlohmann::detail::value_t::boolean:
      return Value::Bool(j.get<bool>());
    case nlohmann::detail::value_t::number_integer:
      return Value::Int(j.get<int64_t>());
    case nlohmann::detail::value_t::number_unsigned:
      return Value::Uint(j.get<uint64_t>());
    case nlohmann::detail::value_t::number_float:
      return Value::Float64(j.get<double>());
    case nlohmann::detail::value_t::string:
      return Value::Text(j.get<std::string>());
    case nlohmann::detail::value_t::array: {
      ValueList items;
      items.reserve(j.size());
      for (const auto& item : j) items.push_back(ValueFromJson(item));
      return Value::List(std::move(items));
    }
    case nlohmann::detail::value_t::object: {
      ValueMap items;
      for (auto it = j.begin(); it != j.end(); ++it) items[it.key()] = ValueFromJson(it.value());
      return Value::Map(std::move(items));
    }
    default:
      return Value::Null();
  }
}

OrderedJson SSHOptions::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["enabled"] = enabled;
  j["host"] = host;
  j["port"] = port;
  j["username"] = username;
  j["auth"] = auth;
  if (!password.empty()) j["password"] = password;
  j["savedPassword"] = saved_password;
  j["keyPath"] = key_path;
  if (!passphrase.empty()) j["passphrase"] = passphrase;
  j["savedPassphrase"] = saved_passphrase;
  j["fingerprint"] = fingerprint;
  return j;
}

tessary::Result<SSHOptions> SSHOptions::FromJson(const OrderedJson& j) {
  SSHOptions o;
  Fields f(j, "SSHOptions");
  f.Bool("enabled", o.enabled)
      .Str("host", o.host)
      .Int("port", o.port)
      .Str("username", o.username)
      .Str("auth", o.auth)
      .Str("password", o.password)
      .Bool("savedPassword", o.saved_password)
      .Str("keyPath", o.key_path)
      .Str("passphrase", o.passphrase)
      .Bool("savedPassphrase", o.saved_passphrase)
      .Str("fingerprint", o.fingerprint);
  return Finish(f, std::move(o));
}

OrderedJson Connection::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["ssh"] = ssh.ToJson();
  j["authDatabase"] = auth_database;
  j["serverName"] = server_name;
  j["readOnly"] = read_only;
  j["color"] = color;
  j["id"] = id;
  j["name"] = name;
  j["driver"] = driver;
  j["host"] = host;
  j["port"] = port;
  j["database"] = database;
  j["username"] = username;
  if (!password.empty()) j["password"] = password;
  j["ssl"] = ssl;
  j["environment"] = environment;
  j["savedPassword"] = saved_password;
  return j;
}

tessary::Result<Connection> Connection::FromJson(const OrderedJson& j) {
  Connection c;
  Fields f(j, "Connection");
  f.Record("ssh", c.ssh);
  f.Str("authDatabase", c.auth_database)
      .Str("serverName", c.server_name)
      .Bool("readOnly", c.read_only)
      .Str("color", c.color)
      .Str("id", c.id)
      .Str("name", c.name)
      .Str("driver", c.driver)
      .Str("host", c.host)
      .Int("port", c.port)
      .Str("database", c.database)
      .Str("username", c.username)
      .Str("password", c.password)
      .Str("ssl", c.ssl)
      .Str("environment", c.environment)
      .Bool("savedPassword", c.saved_password);
  return Finish(f, std::move(c));
}

OrderedJson Filter::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["column"] = column;
  j["operator"] = op;
  j["value"] = value;
  return j;
}

tessary::Result<Filter> Filter::FromJson(const OrderedJson& j) {
  Filter r;
  Fields f(j, "Filter");
  f.Str("column", r.column).Str("operator", r.op).Str("value", r.value);
  return Finish(f, std::move(r));
}

OrderedJson Request::ToJson() const {
  OrderedJson j = OrderedJson::object();
  if (stream) j["stream"] = true;
  j["scope"] = scope;
  j["id"] = id;
  j["schema"] = schema;
  j["table"] = table;
  j["sql"] = sql;
  j["page"] = page;
  j["pageSize"] = page_size;
  j["filters"] = ListJson(filters);
  j["sort"] = sort;
  j["desc"] = desc;
  j["execute"] = execute;
  j["requestId"] = request_id;
  return j;
}

tessary::Result<Request> Request::FromJson(const OrderedJson& j) {
  Request r;
  Fields f(j, "Request");
  f.Bool("stream", r.stream)
      .Str("scope", r.scope)
      .Str("id", r.id)
      .Str("schema", r.schema)
      .Str("table", r.table)
      .Str("sql", r.sql)
      .Int("page", r.page)
      .Int("pageSize", r.page_size);
  f.List("filters", r.filters);
  f.Str("sort", r.sort)
      .Bool("desc", r.desc)
      .Bool("execute", r.execute)
      .Str("requestId", r.request_id);
  return Finish(f, std::move(r));
}

OrderedJson Column::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["name"] = name;
  j["type"] = type;
  j["nullable"] = nullable;
  j["primary"] = primary;
  if (auto_increment) j["autoIncrement"] = true;
  j["default"] = default_value;
  if (generated) j["generated"] = true;
  return j;
}

tessary::Result<Column> Column::FromJson(const OrderedJson& j) {
  Column c;
  Fields f(j, "Column");
  f.Str("name", c.name)
      .Str("type", c.type)
      .Bool("nullable", c.nullable)
      .Bool("primary", c.primary)
      .Bool("autoIncrement", c.auto_increment);
  f.Any("default", c.default_value);
  f.Bool("generated", c.generated);
  return Finish(f, std::move(c));
}

OrderedJson Result::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["columns"] = ListJson(columns);
  OrderedJson out_rows = OrderedJson::array();
  for (const auto& row : rows) out_rows.push_back(RowToJson(row));
  j["rows"] = std::move(out_rows);
  j["total"] = total;
  j["hasMore"] = has_more;
  j["duration"] = duration;
  j["affected"] = affected;
  return j;
}

tessary::Result<Result> Result::FromJson(const OrderedJson& j) {
  Result r;
  Fields f(j, "Result");
  f.List("columns", r.columns);
  f.Rows("rows", r.rows);
  f.Int("total", r.total)
      .Bool("hasMore", r.has_more)
      .Int("duration", r.duration)
      .Int("affected", r.affected);
  return Finish(f, std::move(r));
}

OrderedJson Table::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["name"] = name;
  j["type"] = type;
  return j;
}

tessary::Result<Table> Table::FromJson(const OrderedJson& j) {
  Table t;
  Fields f(j, "Table");
  f.Str("name", t.name).Str("type", t.type);
  return Finish(f, std::move(t));
}

OrderedJson ForeignKey::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["column"] = column;
  j["table"] = table;
  j["schema"] = schema;
  j["target"] = target;
  return j;
}

tessary::Result<ForeignKey> ForeignKey::FromJson(const OrderedJson& j) {
  ForeignKey k;
  Fields f(j, "ForeignKey");
  f.Str("column", k.column).Str("table", k.table).Str("schema", k.schema).Str("target", k.target);
  return Finish(f, std::move(k));
}

OrderedJson TableInfo::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["columns"] = ListJson(columns);
  j["creation"] = creation;
  j["references"] = ListJson(references);
  return j;
}

tessary::Result<TableInfo> TableInfo::FromJson(const OrderedJson& j) {
  TableInfo t;
  Fields f(j, "TableInfo");
  f.List("columns", t.columns);
  f.Str("creation", t.creation);
  f.List("references", t.references);
  return Finish(f, std::move(t));
}

OrderedJson Process::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["connectionId"] = connection_id;
  j["source"] = source;
  j["query"] = query;
  j["state"] = state;
  j["user"] = user;
  j["database"] = database;
  j["startedAt"] = FormatRFC3339(started_at);
  j["canCancel"] = can_cancel;
  return j;
}

tessary::Result<Process> Process::FromJson(const OrderedJson& j) {
  Process p;
  Fields f(j, "Process");
  f.Str("id", p.id)
      .Str("connectionId", p.connection_id)
      .Str("source", p.source)
      .Str("query", p.query)
      .Str("state", p.state)
      .Str("user", p.user)
      .Str("database", p.database);
  f.Time("startedAt", p.started_at);
  f.Bool("canCancel", p.can_cancel);
  return Finish(f, std::move(p));
}

OrderedJson Change::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["key"] = key;
  j["kind"] = kind;
  j["schema"] = schema;
  j["table"] = table;
  j["original"] = original.is_object() ? original : OrderedJson::object();
  j["values"] = values.is_object() ? values : OrderedJson::object();
  return j;
}

tessary::Result<Change> Change::FromJson(const OrderedJson& j) {
  Change c;
  Fields f(j, "Change");
  f.Str("key", c.key).Str("kind", c.kind).Str("schema", c.schema).Str("table", c.table);
  f.Object("original", c.original).Object("values", c.values);
  return Finish(f, std::move(c));
}

OrderedJson ChangeRequest::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["changes"] = ListJson(changes);
  j["requestId"] = request_id;
  return j;
}

tessary::Result<ChangeRequest> ChangeRequest::FromJson(const OrderedJson& j) {
  ChangeRequest r;
  Fields f(j, "ChangeRequest");
  f.Str("id", r.id);
  f.List("changes", r.changes);
  f.Str("requestId", r.request_id);
  return Finish(f, std::move(r));
}

OrderedJson Statement::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["preview"] = preview;
  j["key"] = key;
  j["sql"] = sql;
  OrderedJson out_args = OrderedJson::array();
  for (const auto& a : args) out_args.push_back(a);
  j["args"] = std::move(out_args);
  return j;
}

tessary::Result<Statement> Statement::FromJson(const OrderedJson& j) {
  Statement s;
  Fields f(j, "Statement");
  f.Str("preview", s.preview).Str("key", s.key).Str("sql", s.sql);
  f.Values("args", s.args);
  return Finish(f, std::move(s));
}

OrderedJson Index::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["name"] = name;
  j["columns"] = StringsJson(columns);
  j["unique"] = unique;
  j["primary"] = primary;
  j["type"] = type;
  j["definition"] = definition;
  j["protectedReason"] = protected_reason;
  j["note"] = note;
  return j;
}

tessary::Result<Index> Index::FromJson(const OrderedJson& j) {
  Index x;
  Fields f(j, "Index");
  f.Str("name", x.name);
  f.Strings("columns", x.columns);
  f.Bool("unique", x.unique)
      .Bool("primary", x.primary)
      .Str("type", x.type)
      .Str("definition", x.definition)
      .Str("protectedReason", x.protected_reason)
      .Str("note", x.note);
  return Finish(f, std::move(x));
}

OrderedJson IndexCatalog::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["indexes"] = ListJson(indexes);
  j["canCreate"] = can_create;
  j["note"] = note;
  return j;
}

tessary::Result<IndexCatalog> IndexCatalog::FromJson(const OrderedJson& j) {
  IndexCatalog c;
  Fields f(j, "IndexCatalog");
  f.List("indexes", c.indexes);
  f.Bool("canCreate", c.can_create).Str("note", c.note);
  return Finish(f, std::move(c));
}

OrderedJson Routine::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["name"] = name;
  j["kind"] = kind;
  j["arguments"] = arguments;
  j["definition"] = definition;
  j["complete"] = complete;
  if (!note.empty()) j["note"] = note;
  return j;
}

tessary::Result<Routine> Routine::FromJson(const OrderedJson& j) {
  Routine r;
  Fields f(j, "Routine");
  f.Str("id", r.id)
      .Str("name", r.name)
      .Str("kind", r.kind)
      .Str("arguments", r.arguments)
      .Str("definition", r.definition)
      .Bool("complete", r.complete)
      .Str("note", r.note);
  return Finish(f, std::move(r));
}

OrderedJson RoutineSave::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["schema"] = schema;
  j["routineId"] = routine_id;
  j["original"] = original;
  j["definition"] = definition;
  return j;
}

tessary::Result<RoutineSave> RoutineSave::FromJson(const OrderedJson& j) {
  RoutineSave s;
  Fields f(j, "RoutineSave");
  f.Str("id", s.id)
      .Str("schema", s.schema)
      .Str("routineId", s.routine_id)
      .Str("original", s.original)
      .Str("definition", s.definition);
  return Finish(f, std::move(s));
}

}  // namespace tessary::driver
