/*
 * Backs the Redis driver session. Each logical database number gets a Client, created on first use
 * and cached. Browsing walks the keyspace with SCAN, using a pattern built from the key filters;
 * it drops repeated keys and skips the keys of earlier pages. Each batch of keys is then read in
 * two pipelined flights into rows of key, type, ttl and value. Query text is instead split into
 * commands, each checked against the read-only list, execute mode and the session-changing
 * commands, and run in order; the last reply comes back as a single row. Helpers turn replies and
 * JSON into Values, marking text that is not UTF-8 as bytes.
 */
#include "internal/drivers/redis/redis.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <unordered_set>

#include "internal/drivers/redis/client.h"
#include "internal/drivers/redis/session.h"
#include "internal/telemetry/telemetry.h"

namespace tessary::drivers::redis {

namespace {

using driver::Column;

// Built once, as a function-local static, on first call; it holds the commands Run lets through
// without execute mode. The transparent comparator lets lookups take any string-like key. Run
// looks names up after uppercasing them, so the list is written in capitals.
const std::set<std::string, std::less<>>& ReadOnlyCommands() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> s;
    std::string_view text =
        "GET MGET HGET HGETALL HMGET HKEYS HVALS HLEN HEXISTS LRANGE LLEN LINDEX SMEMBERS SCARD "
        "SISMEMBER ZRANGE ZREVRANGE ZCARD ZSCORE ZRANK XRANGE XREVRANGE XLEN XINFO TYPE TTL PTTL "
        "EXISTS SCAN HSCAN SSCAN ZSCAN DBSIZE INFO PING ECHO TIME JSON.GET JSON.TYPE JSON.OBJKEYS";
    // Splits on single spaces. The last word has no space after it, so find gives npos, substr(0,
    // npos) takes the rest, and text becomes empty to end the loop.
    while (!text.empty()) {
      auto sp = text.find(' ');
      s.emplace(text.substr(0, sp));
      text = sp == std::string_view::npos ? std::string_view() : text.substr(sp + 1);
    }
    return s;
  }();
  return names;
}

// Commands that change the connection's session state. RESET (which also leaves the selected
// database) and the CLIENT subcommands that change how the connection answers belong here too.
bool IsSessionCommand(const std::string& name, const std::vector<std::string>& args) {
  static const std::set<std::string, std::less<>> names = {
      "AUTH",    "EXEC",    "QUIT",    "HELLO",     "MULTI",      "WATCH",      "SELECT",
      "DISCARD", "MONITOR", "UNWATCH", "SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "RESET"};
  if (names.contains(name)) return true;
  // CLIENT by itself is not a session command; only its REPLY and TRACKING subcommands are. They
  // are matched in any case, so "client tracking on" is refused as well.
  if (name == "CLIENT" && args.size() > 1) {
    std::string sub = args[1];
    std::ranges::transform(sub, sub.begin(), ::toupper);
    return sub == "REPLY" || sub == "TRACKING";
  }
  return false;
}

std::string Upper(std::string s) {
  // Passing each byte as unsigned char keeps bytes above 0x7F from reaching toupper as negative
  // values.
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The four columns of every browsing row, in the order ReadKeyRows fills them.
std::vector<Column> KeyColumns() {
  return {Column{.name = "key", .type = "TEXT", .primary = true},
          Column{.name = "type", .type = "TEXT"}, Column{.name = "ttl", .type = "INTEGER"},
          Column{.name = "value", .type = "JSON", .nullable = true}};
}

Result<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars must consume every character. "12x" stops early and "" consumes nothing, so both
  // give the same invalid-syntax error.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return Fail(Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", s));
  }
  return v;
}

Value JsonToValue(const OrderedJson& j) {
  // When the JSON holds the original text of a number (kept by parsing with keep_number_text),
  // that text is used before the type switch. So "1.50" stays "1.50" instead of becoming a double.
  if (IsNumberText(j)) return Value::NumberText(NumberText(j));
  switch (j.type()) {
    case OrderedJson::value_t::boolean:
      return Value::Bool(j.get<bool>());
    case OrderedJson::value_t::number_integer:
      return Value::Int(j.get<int64_t>());
    case OrderedJson::value_t::number_unsigned:
      return Value::Uint(j.get<uint64_t>());
    case OrderedJson::value_t::number_float:
      return Value::Float64(j.get<double>());
    case OrderedJson::value_t::string:
      return Value::Text(j.get<std::string>());
    case OrderedJson::value_t::array: {
      ValueList l;
      for (const auto& e : j) l.push_back(JsonToValue(e));
      return Value::List(std::move(l));
    }
    case OrderedJson::value_t::object: {
      ValueMap m;
      for (const auto& [k, v] : j.items()) m[k] = JsonToValue(v);
      return Value::Map(std::move(m));
    }
    // Null, and any type not listed, becomes a null Value.
    default:
      return Value::Null();
  }
}

}  // namespace

// Nil becomes Null, integers become Int, and arrays become lists by recursion. Every other reply
// kind becomes its str as Text.
Value ReplyValue(const Reply& r) {
  switch (r.kind) {
    case Reply::Kind::kNil:
      return Value::Null();
    case Reply::Kind::kInteger:
      return Value::Int(r.integer);
    case Reply::Kind::kArray: {
      ValueList l;
      l.reserve(r.elements.size());
      for (const auto& e : r.elements) l.push_back(ReplyValue(e));
      return Value::List(std::move(l));
    }
    default:
      return Value::Text(r.str);
  }
}

// Maps a TYPE reply to the one command that reads the whole value. "none" means the key is gone
// and gets no command. Any type not listed, such as the "ReJSON-RL" type in the tests, is read
// with JSON.GET. LRANGE 0 -1 and XRANGE - + cover every element, and WITHSCORES makes ZRANGE
// answer member, score, member, score and so on.
std::optional<std::vector<std::string>> ValueCommand(const std::string& type,
                                                     const std::string& key) {
  if (type == "none") return std::nullopt;
  if (type == "string") return std::vector<std::string>{"GET", key};
  if (type == "hash") return std::vector<std::string>{"HGETALL", key};
  if (type == "list") return std::vector<std::string>{"LRANGE", key, "0", "-1"};
  if (type == "set") return std::vector<std::string>{"SMEMBERS", key};
  if (type == "zset") return std::vector<std::string>{"ZRANGE", key, "0", "-1", "WITHSCORES"};
  if (type == "stream") return std::vector<std::string>{"XRANGE", key, "-", "+"};
  return std::vector<std::string>{"JSON.GET", key};
}

// The fields of a hash or a stream entry (names and values, flat): an object of field to value,
// or, where object keys cannot carry the names (a name that is not UTF-8, a name twice) or the
// object would read as the bytes marker (one field named $tessaryBytes), a list of [field,
// value] pairs sorted by the fields' bytes, each field a value like the others.
Value FieldsValue(const std::vector<Reply>& flat) {
  ValueMap m;
  bool pairs = false;
  // Requiring i + 1 < size drops a trailing element that has no partner.
  for (size_t i = 0; i + 1 < flat.size(); i += 2) {
    const std::string& name = flat[i].str;
    // pairs stays true once any name is not UTF-8 or repeats. The map keeps only the last value of
    // a repeated name, which is harmless because in that case the map is thrown away.
    pairs = pairs || !IsValidUtf8(name) || m.contains(name);
    m[name] = KeyValue(flat[i + 1].str);
  }
  // A lone field named $tessaryBytes would serialize exactly like the bytes marker. With a second
  // field the object cannot be mistaken for it, so the tests' "plain" hash stays an object.
  pairs = pairs || (m.size() == 1 && m.begin()->first == "$tessaryBytes");
  if (!pairs) return Value::Map(std::move(m));
  std::vector<std::pair<std::string, std::string>> sorted;
  // The pairs are rebuilt from the flat reply, not the map, so every duplicate keeps its own pair.
  for (size_t i = 0; i + 1 < flat.size(); i += 2) sorted.emplace_back(flat[i].str, flat[i + 1].str);
  // Sorting compares the std::string bytes of the name, then of the value. This gives a fixed
  // order whatever order the server sent, for example "f\xfe" before "f\xff".
  std::ranges::sort(sorted);
  ValueList l;
  for (const auto& [name, value] : sorted) {
    l.push_back(Value::List({KeyValue(name), KeyValue(value)}));
  }
  return Value::List(std::move(l));
}

// An empty optional means the key has gone: type "none", or a nil reply to GET or JSON.GET. For
// the listed types a failed reply is returned as its error.
Result<std::optional<Value>> ValueOf(const std::string& type, Result<Reply> reply) {
  if (type == "none") return std::optional<Value>();
  if (type == "string") {
    auto r = TRY(std::move(reply));
    if (r.IsNil()) return std::optional<Value>();
    return std::optional<Value>(KeyValue(r.str));
  }
  if (type == "hash") {
    auto r = TRY(std::move(reply));
    return std::optional<Value>(FieldsValue(r.elements));
  }
  if (type == "list" || type == "set") {
    auto r = TRY(std::move(reply));
    std::vector<std::string> items;
    for (auto& e : r.elements) items.push_back(std::move(e.str));
    // The server chooses the order of set members, so they are sorted by bytes. List elements keep
    // the server's order.
    if (type == "set") std::ranges::sort(items);
    ValueList l;
    for (auto& s : items) l.push_back(KeyValue(s));
    return std::optional<Value>(Value::List(std::move(l)));
  }
  if (type == "zset") {
    auto r = TRY(std::move(reply));
    ValueList l;
    for (size_t i = 0; i + 1 < r.elements.size(); i += 2) {
      double score = 0;
      const std::string& s = r.elements[i + 1].str;
      // The server writes infinite scores as inf text, so those are matched by hand. Any other
      // text goes through strtod, which gives 0 for text it cannot parse.
      if (s == "inf" || s == "+inf") {
        score = std::numeric_limits<double>::infinity();
      } else if (s == "-inf") {
        score = -std::numeric_limits<double>::infinity();
      } else {
        score = std::strtod(s.c_str(), nullptr);
      }
      l.push_back(Value::Map(
          ValueMap{{"Member", KeyValue(r.elements[i].str)}, {"Score", Value::Float64(score)}}));
    }
    return std::optional<Value>(Value::List(std::move(l)));
  }
  if (type == "stream") {
    auto r = TRY(std::move(reply));
    ValueList l;
    for (auto& entry : r.elements) {
      // An entry without both an ID and a field array is skipped.
      if (entry.elements.size() < 2) continue;
      // DeliveredCount and MillisElapsedFromDelivery are always 0 here; only ID and Values come
      // from the reply.
      l.push_back(Value::Map(ValueMap{{"DeliveredCount", Value::Int(0)},
                                      {"ID", Value::Text(entry.elements[0].str)},
                                      {"MillisElapsedFromDelivery", Value::Int(0)},
                                      {"Values", FieldsValue(entry.elements[1].elements)}}));
    }
    return std::optional<Value>(Value::List(std::move(l)));
  }
  // For a type not listed, a failed JSON.GET is reported as an unsupported type rather than as the
  // server's error.
  if (!reply)
    return Fail(Errorf("unsupported Redis type {}: use native commands to inspect it", type));
  if (reply->IsNil()) return std::optional<Value>();
  // Number texts are kept, so JsonToValue preserves the stored spelling of numbers.
  auto parsed = TRY(ParseJson(reply->str, {.keep_number_text = true}));
  return std::optional<Value>(JsonToValue(parsed));
}

// Runs the command that fits the type through the caller's Doer. For "none" nothing is sent, and
// ValueOf answers with no value.
Result<std::optional<Value>> ReadValue(const Doer& run, const std::string& type,
                                       const std::string& key) {
  auto command = ValueCommand(type, key);
  if (!command) return ValueOf(type, Reply{});
  return ValueOf(type, run(*command));
}

Value KeyValue(const std::string& key) {
  return IsValidUtf8(key) ? Value::Text(key) : Value::Bytes(key);
}

OrderedJson KeyJson(const std::string& key) { return driver::ValueToJson(KeyValue(key)); }

// The reverse of KeyJson: a JSON string is the key itself. Anything else is handed to
// driver::BytesFromJson as a bytes object.
std::optional<std::string> KeyName(const OrderedJson& j) {
  if (j.is_string()) return j.get<std::string>();
  return driver::BytesFromJson(j);
}

// For example, "user:*" becomes "user:\*", so SCAN MATCH treats the star as a literal character.
std::string EscapeGlob(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

Result<std::vector<Command>> SplitCommands(std::string_view script) {
  std::string_view trimmed = script;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
    trimmed.remove_prefix(1);
  // Leading whitespace is skipped only to detect the array form; the untrimmed script is what gets
  // parsed. A leading "[" makes the whole script one JSON array whose elements stay JSON values,
  // so 1.5 stays a number.
  if (!trimmed.empty() && trimmed.front() == '[') {
    auto arr = TRY(ParseJson(script, {.keep_number_text = true}));
    if (!arr.is_array()) return Fail("enter a Redis command");
    Command cmd(arr.begin(), arr.end());
    return std::vector<Command>{std::move(cmd)};
  }
  std::vector<Command> out;
  Command cmd;
  std::string arg;
  // begun records that an argument exists even when empty, so "" yields an empty argument. escape
  // marks a preceding backslash, and quote holds the quote character that is currently open.
  bool begun = false, escape = false;
  char quote = 0;
  auto end_arg = [&] {
    if (begun) cmd.emplace_back(std::move(arg));
    arg.clear();
    begun = false;
  };
  auto end_cmd = [&] {
    end_arg();
    if (!cmd.empty()) out.push_back(std::move(cmd));
    cmd.clear();
  };
  for (char c : script) {
    if (escape) {
      // Escapes are checked first, so they also work inside quotes. \n, \r and \t become control
      // characters, and any other escaped character is literal: a\;b keeps the semicolon inside
      // the argument.
      arg += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
      begun = true;
      escape = false;
    } else if (c == '\\') {
      escape = true;
    } else if (quote) {
      // Only the same quote character closes, so an apostrophe inside double quotes is kept.
      // Closing does not end the argument, so "a"b becomes ab.
      if (c == quote) {
        quote = 0;
      } else {
        arg += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      begun = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      end_arg();
    } else if (c == '\n' || c == ';') {
      // Blank lines and runs of ";" produce empty commands, which end_cmd drops.
      end_cmd();
    } else {
      arg += c;
      begun = true;
    }
  }
  // A script that ends inside a quote or after a lone backslash is refused.
  if (quote || escape) return Fail("unterminated Redis command quote");
  end_cmd();
  // A script made only of separators, such as " ; \n ", has no commands.
  if (out.empty()) return Fail("enter a Redis command");
  return out;
}

std::string PlainText(const OrderedJson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (IsNumberText(v)) {
    std::string t = NumberText(v);
    // A number text with no fraction or exponent passes through as written. Otherwise it goes
    // through strtod to the shortest form: "1.50" becomes "1.5".
    if (t.find_first_of(".eE") == std::string::npos) return t;
    return FormatJsonNumber(std::strtod(t.c_str(), nullptr));
  }
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) return FormatJsonNumber(v.get<double>());
  // Arrays and objects become their compact StoredJson text.
  return StoredJson(v);
}

OrderedJson ParsedValue(const OrderedJson& v) {
  if (!v.is_string()) return v;
  auto parsed = ParseJson(v.get<std::string>(), {.keep_number_text = true});
  // Text that fails to parse is kept as it is: "abc" stays a string, while "[1]" becomes an array.
  return parsed ? *parsed : v;
}

// Built by hand so that number texts and floats are written in shortest form at any depth. Keys
// and other scalars use dump with the replace handler, which substitutes invalid UTF-8 instead of
// throwing.
std::string StoredJson(const OrderedJson& v) {
  if (IsNumberText(v)) return PlainText(v);
  switch (v.type()) {
    case OrderedJson::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + StoredJson(v[i]);
      return out + "]";
    }
    case OrderedJson::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        out += first ? "" : ",";
        first = false;
        out += OrderedJson(k).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
        out += ":" + StoredJson(e);
      }
      return out + "}";
    }
    case OrderedJson::value_t::number_float:
      return FormatJsonNumber(v.get<double>());
    default:
      return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  }
}

// ---- Session ----

namespace {

// The rows of keys read in key order, up to the key whose reading failed, whose error follows.
struct KeyRows {
  std::vector<Row> rows;
  std::optional<Error> error;
};

// Reads keys in two pipelined flights: every key's TYPE, then each key's value (by its type) and
// TTL. A key gone meanwhile has no row; a key's failure ends the rows where reading it one by one
// would have ended them. A failure of the exchange itself is the result's error.
Result<KeyRows> ReadKeyRows(const Context& ctx, Client& client, std::span<const std::string> keys,
                            const std::function<void()>& after_types) {
  std::vector<std::vector<std::string>> commands;
  commands.reserve(keys.size());
  for (const auto& k : keys) commands.push_back({"TYPE", k});
  // The first flight. If the exchange itself fails, that is returned as the error and no rows are
  // made.
  auto types = TRY(client.Pipeline(ctx, commands));
  // Called between the two flights, when it is set.
  if (after_types) after_types();
  KeyRows out;
  // Keys past one whose TYPE failed are not read on.
  size_t readable = keys.size();
  commands.clear();
  for (size_t i = 0; i < keys.size(); ++i) {
    // Checked turns a server error reply into an error. The first such error stops the build loop,
    // and keys from that one on get no commands.
    auto type = Checked(std::move(types[i]));
    if (!type) {
      out.error = std::move(type.error());
      readable = i;
      break;
    }
    types[i] = std::move(*type);
    // Only keys with a command add two entries, value then TTL. Keys of type "none" add nothing.
    if (auto command = ValueCommand(types[i].str, keys[i])) {
      commands.push_back(std::move(*command));
      commands.push_back({"TTL", keys[i]});
    }
  }
  auto replies = TRY(client.Pipeline(ctx, commands));
  size_t at = 0;
  // at advances by two only for keys that had commands, matching the loop that built them. Calling
  // ValueCommand again with the same type skips exactly the same keys. Example: for a (string), b
  // (none) and c (hash), the replies are [GET a, TTL a, HGETALL c, TTL c], and c is read from at =
  // 2.
  for (size_t i = 0; i < readable; ++i) {
    const std::string& type = types[i].str;
    if (!ValueCommand(type, keys[i])) continue;  // gone meanwhile
    auto value = ValueOf(type, Checked(std::move(replies[at])));
    auto ttl = Checked(std::move(replies[at + 1]));
    at += 2;
    // A failed value ends the rows at this key; rows for earlier keys are kept.
    if (!value) {
      out.error = std::move(value.error());
      return out;
    }
    // A nil value means the key was deleted between the two flights. Its TTL reply, even an error,
    // is ignored.
    if (!*value) continue;  // gone meanwhile
    if (!ttl) {
      out.error = std::move(ttl.error());
      return out;
    }
    // Values follow the KeyColumns order. ttl is the server's TTL reply, which is -1 for a key
    // with no expiry.
    out.rows.push_back(std::make_shared<const ValueList>(ValueList{
        KeyValue(keys[i]), Value::Text(type), Value::Int(ttl->integer), std::move(**value)}));
  }
  return out;
}

}  // namespace

// Stores the connection settings only. Clients, and their network connections, are made later by
// ClientOf.
Session::Session(driver::Connection conn) : conn_(std::move(conn)) {}
// The destructor closes every client and ignores the status.
Session::~Session() { (void)Close(Context::Background()); }

// The database must be a whole nonnegative decimal number: "-1", "x" and "" are refused.
tessary::Result<std::shared_ptr<Client>> Session::ClientOf(std::string_view database) {
  int64_t n = 0;
  auto r = std::from_chars(database.data(), database.data() + database.size(), n);
  if (database.empty() || r.ec != std::errc() || r.ptr != database.data() + database.size() ||
      n < 0) {
    return Fail("Redis database must be a nonnegative number");
  }
  // Under the lock, each database number maps to a single Client that later calls share.
  std::lock_guard lock(mu_);
  if (auto it = clients_.find(n); it != clients_.end()) return it->second;
  ClientOptions o;
  o.host = conn_.host;
  // Port 0 means the default 6379. It is also written into target so that ServerAddress formats
  // the port actually used.
  o.port = static_cast<int>(conn_.port ? conn_.port : 6379);
  driver::Connection target = conn_;
  target.port = o.port;
  o.address = driver::ServerAddress(target);
  o.username = conn_.username;
  o.password = conn_.password;
  o.database = n;
  o.tls = driver::TLS(conn_);
  auto client = std::make_shared<Client>(std::move(o));
  clients_[n] = client;
  return client;
}

std::string Session::DefaultDatabase() const {
  return conn_.database.empty() ? "0" : conn_.database;
}

Status Session::Close(const Context&) {
  std::map<int64_t, std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(mu_);
    // The map is swapped out under the lock and the clients are closed outside it. A later
    // ClientOf starts again with new clients.
    clients.swap(clients_);
  }
  for (auto& [n, c] : clients) c->Close();
  return {};
}

Status Session::Ping(const Context& ctx) {
  auto client = TRY(ClientOf(DefaultDatabase()));
  TRY(client->Do(ctx, {"PING"}));
  return {};
}

tessary::Result<std::vector<std::string>> Session::Schemas(const Context& ctx) {
  auto client = TRY(ClientOf(DefaultDatabase()));
  int64_t count = 16;
  // A server that refuses CONFIG (renamed, not permitted) has the default count; a connection
  // that failed says nothing of it and is reported.
  auto r = client->Do(ctx, {"CONFIG", "GET", "databases"});
  // kServerError means the server answered but refused. Any other failure, such as a refused
  // connection, is returned.
  if (!r && !r.error().Is(kServerError)) return Fail(r.error());
  if (r && r->elements.size() >= 2) {
    // CONFIG GET answers [name, value]. A value that fails to parse, or a negative one, leaves the
    // count at 16.
    if (auto n = ParseInt(r->elements[1].str); n && *n >= 0) count = *n;
  }
  std::vector<std::string> out;
  for (int64_t i = 0; i < count; ++i) out.push_back(std::to_string(i));
  return out;
}

tessary::Result<std::vector<driver::Table>> Session::Tables(const Context&,
                                                            const driver::Request&) {
  // Every database is shown as the same single table.
  return std::vector<driver::Table>{{.name = "keys", .type = "KEYSPACE"}};
}

tessary::Result<std::vector<Column>> Session::Columns(const Context&, const driver::Request&) {
  return KeyColumns();
}

tessary::Result<driver::TableInfo> Session::TableInfo(const Context&, const driver::Request&) {
  driver::TableInfo info;
  info.columns = KeyColumns();
  info.creation = "SCAN 0 MATCH * COUNT 100";
  return info;
}

tessary::Result<driver::Result> Session::Query(const Context& ctx, const driver::Request& req) {
  // Query and Stream share Run. Only Stream passes emit, which makes Run send rows through it
  // instead of keeping them.
  return telemetry::InStep(ctx, "redis.query",
                           [&](const Context& c, const auto&) { return Run(c, req, nullptr); });
}

Status Session::Stream(const Context& ctx, const driver::Request& req, const driver::Emit& emit) {
  auto r = telemetry::InStep(ctx, "redis.query",
                             [&](const Context& c, const auto&) { return Run(c, req, &emit); });
  if (!r) return Fail(r.error());
  return {};
}

tessary::Result<driver::Result> Session::Run(const Context& ctx, const driver::Request& req,
                                             const driver::Emit* emit) {
  // Allowed: page at least 0 and page_size from 1 to 1000.
  if (req.page < 0 || req.page_size < 1 || req.page_size > 1000) return Fail("invalid pagination");
  // An empty schema falls back to the connection's database, or "0".
  auto client = TRY(ClientOf(req.schema.empty() ? DefaultDatabase() : req.schema));
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started)
        .count();
  };
  driver::Result result;
  result.columns = KeyColumns();
  // -1 marks the total as unknown. Only an unfiltered page sets it, from DBSIZE.
  result.total = -1;

  std::string_view sql = req.sql;
  // Trimming only decides between script and browsing; SQL made only of whitespace browses keys.
  while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front())))
    sql.remove_prefix(1);
  while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.back()))) sql.remove_suffix(1);
  if (!sql.empty()) {
    auto script = TRY(SplitCommands(req.sql));
    Value last;
    int completed = 0;
    for (size_t i = 0; i < script.size(); ++i) {
      const Command& command = script[i];
      if (command.empty()) continue;
      std::vector<std::string> args;
      // Every argument is sent as text: JSON numbers in shortest form, null as <nil>, arrays and
      // objects as JSON.
      for (const auto& a : command) args.push_back(PlainText(a));
      const std::string name = Upper(args[0]);
      const bool read_only = ReadOnlyCommands().contains(name);
      // The checks run per command, so commands before a refused one have already run. "GET a; SET
      // b 1" runs GET and then fails at SET, leaving b unset. Because the execute check comes
      // first, "select 1" without execute mode gets this message instead of the session one.
      if (!req.execute && !read_only) return Fail(Errorf("{} requires Execute command mode", name));
      if (req.execute && conn_.read_only && !read_only) return Fail("connection is read-only");
      if (IsSessionCommand(name, args)) {
        return Fail(
            "session-changing commands are not supported; choose the database in the schema "
            "selector");
      }
      // A connection that ran a writing command may carry state of its own: it is not reused.
      auto reply = client->Do(ctx, args, read_only);
      if (!reply) {
        // The index is 1-based, and writes that already completed stay. For "SET d 1\nHSET a f v"
        // this gives "command 2 failed (1 earlier commands completed)".
        return Fail(Error::Wrap(
            reply.error(),
            fmt::format("command {} failed ({} earlier commands completed)", i + 1, completed)));
      }
      // Only the last reply is kept; earlier replies are dropped.
      last = ReplyValue(*reply);
      ++completed;
    }
    result.columns = {Column{.name = "result", .type = "JSON", .nullable = true}};
    Row row = std::make_shared<const ValueList>(ValueList{last});
    result.rows = {row};
    result.duration = elapsed();
    if (emit) {
      // A stream first announces the columns with a null row, then sends the single row.
      TRY((*emit)(result.columns, nullptr));
      TRY((*emit)(result.columns, row));
    }
    return result;
  }

  std::string pattern = "*";
  // Each filter replaces the pattern, so the last one wins. "contains user:*" becomes "*user:\**".
  for (const auto& f : req.filters) {
    if (f.column != "key") {
      return Fail("key browsing filters match key names; use commands for value queries");
    }
    if (f.op == "=") {
      pattern = EscapeGlob(f.value);
    } else if (f.op == "contains") {
      pattern = "*" + EscapeGlob(f.value) + "*";
    } else if (f.op == "starts with") {
      pattern = EscapeGlob(f.value) + "*";
    } else {
      return Fail("unsupported key filter");
    }
  }
  // A stream announces the key columns before any scanning.
  if (emit) TRY((*emit)(result.columns, nullptr));
  const auto scan = [&](const std::string& cursor) -> std::vector<std::string> {
    return {"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"};
  };
  // The count travels with the first scan step.
  std::vector<std::vector<std::string>> first;
  // DBSIZE counts the whole database, so it is asked only when paging with no pattern. Filtered
  // pages and streams keep total at -1.
  const bool count = !emit && pattern == "*";
  if (count) first.push_back({"DBSIZE"});
  first.push_back(scan("0"));
  // DBSIZE and the first SCAN share a single round trip.
  auto replies = TRY(client->Pipeline(ctx, first));
  if (count) {
    auto size = Checked(std::move(replies.front()));
    // A failed DBSIZE gives a total of 0 rather than failing the page.
    result.total = size ? size->integer : 0;
  }
  Reply step = TRY(Checked(std::move(replies.back())));
  // Page 2 of size 10 skips 20 keys. Skipped keys are never read, and a stream skips none.
  int64_t skip = emit ? 0 : req.page * req.page_size;
  std::unordered_set<std::string> seen;  // SCAN may return a key twice within one walk
  std::vector<std::string> keys;         // scanned, from at on not read yet
  size_t at = 0;
  std::string cursor;
  // A SCAN reply is [cursor, keys]. take records the cursor, drops keys already seen in this walk,
  // and uses up skip before collecting keys.
  auto take = [&](Reply& reply) -> Status {
    if (reply.elements.size() < 2) return Fail("redis: malformed SCAN reply");
    cursor = reply.elements[0].str;
    for (auto& k : reply.elements[1].elements) {
      if (!seen.insert(k.str).second) continue;
      if (skip > 0) {
        --skip;
        continue;
      }
      keys.push_back(std::move(k.str));
    }
    return {};
  };
  TRY(take(step));
  for (;;) {
    // A page reads only as many keys as it still lacks rows, one more than the page, and
    // gathers them over scan steps first; a stream reads each step's keys as they come.
    const size_t lacking =
        emit ? keys.size() - at : static_cast<size_t>(req.page_size) + 1 - result.rows.size();
    // Scanning continues until enough keys are gathered or the cursor returns to "0", which ends
    // the walk. With page_size 10 and no rows yet, 11 keys are needed.
    if (keys.size() - at < lacking && cursor != "0") {
      step = TRY(client->Do(ctx, scan(cursor)));
      TRY(take(step));
      continue;
    }
    const size_t n = std::min(lacking, keys.size() - at);
    if (n > 0) {
      auto read =
          TRY(ReadKeyRows(ctx, *client, std::span(keys).subspan(at, n), after_types_for_test));
      at += n;
      for (auto& row : read.rows) {
        if (emit) {
          TRY((*emit)(result.columns, row));
        } else {
          result.rows.push_back(std::move(row));
        }
      }
      // Rows before the failing key have already been emitted or kept when the error is returned.
      if (read.error) return Fail(std::move(*read.error));
      // Getting page_size + 1 rows proves there is a next page, and the extra row is dropped. With
      // 25 keys and size 10, pages 0 and 1 have more and page 2 ends with 5 rows.
      if (static_cast<int64_t>(result.rows.size()) > req.page_size) {
        result.has_more = true;
        result.rows.resize(static_cast<size_t>(req.page_size));
        result.duration = elapsed();
        return result;
      }
    }
    // Gathered keys that are still unread are handled before scanning again.
    if (at < keys.size()) continue;
    if (cursor == "0") break;
    // After a step's keys are all read, only the next step's keys are held.
    keys.clear();
    at = 0;
    step = TRY(client->Do(ctx, scan(cursor)));
    TRY(take(step));
  }
  result.duration = elapsed();
  return result;
}

tessary::Result<std::vector<driver::Process>> Session::Processes(const Context& ctx,
                                                                 const driver::Request& req) {
  auto client = ClientOf(req.schema);
  // A schema that is empty or not a number falls back to the default database.
  if (!client) client = TRY(ClientOf(DefaultDatabase()));
  std::vector<driver::Process> out;
  auto reply = (*client)->Do(ctx, {"CLIENT", "LIST"});
  if (!reply) return Fail(reply.error());
  // Taken once, so every start time is measured from the same instant.
  const auto now = NowUnixNanos();
  // The bulk reply has one line per client, made of name=value fields separated by spaces.
  std::string_view text = reply->str;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::map<std::string, std::string, std::less<>> fields;
    while (!line.empty()) {
      auto sp = line.find(' ');
      std::string_view field = line.substr(0, sp);
      line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      auto eq = field.find('=');
      if (eq == std::string_view::npos) continue;
      std::string value(field.substr(eq + 1));
      while (!value.empty() && (value.back() == '\r')) value.pop_back();
      fields[std::string(field.substr(0, eq))] = std::move(value);
    }
    // Lines with no id, such as a trailing empty line, are skipped. Reading fields[] inserts empty
    // strings for fields that are missing.
    if (fields["id"].empty()) continue;
    driver::Process p;
    p.id = fields["id"];
    p.connection_id = req.id;
    p.source = "database";
    p.query = fields["cmd"];
    p.state = fields["flags"];
    p.user = fields["user"];
    p.database = fields["db"];
    // age is in seconds. If it is missing or cannot be parsed, it counts as 0, so the start time
    // is now.
    int64_t age = ParseInt(fields["age"]).value_or(0);
    p.started_at.instant = now - std::chrono::seconds(age);
    // Only clients whose flags contain 'b' are offered for cancelling. CLIENT UNBLOCK acts on
    // clients blocked in a blocking command.
    p.can_cancel = p.state.find('b') != std::string::npos;
    out.push_back(std::move(p));
  }
  return out;
}

Status Session::CancelProcess(const Context& ctx, const driver::Request& req) {
  // A request id that is not an integer, such as "x", fails here before anything is sent.
  TRY(ParseInt(req.request_id));
  auto client = TRY(ClientOf(DefaultDatabase()));
  // With ERROR, the blocked command fails with an UNBLOCKED error instead of returning as if it
  // had timed out.
  TRY(client->Do(ctx, {"CLIENT", "UNBLOCK", req.request_id, "ERROR"}));
  return {};
}

driver::Spec MakeSpec() {
  return {.id = "redis",
          .name = "Redis",
          .default_port = 6379,
          .capabilities = {.transactions = true, .keys = true},
          .open = [](const Context&, const driver::Connection& conn)
              -> tessary::Result<std::shared_ptr<driver::Session>> {
            // Opening only builds the Session; the first command makes the connections.
            return std::make_shared<Session>(conn);
          }};
}

void Register() { driver::Register(MakeSpec()); }

}  // namespace tessary::drivers::redis
