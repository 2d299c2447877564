/*
 * Implements the MongoDB driver session over libmongoc. Open checks the host, builds a client
 * address with fixed time-outs, credentials and optional TLS through our own streams, and creates
 * a pool (Clients) holding one client. Each call borrows a client through a Lease, which takes an
 * idle one or makes a new one, swaps out clients whose connection ended, and on release either
 * returns the client or destroys it when its stream broke. Browsing and queries go through Run,
 * which turns an Extended JSON find or aggregate command plus the grid's filters, sort and page
 * into one cursor, read into rows or emitted one by one. Close only drops the session's hold on
 * the pool; leases still running keep it alive.
 */
#include "internal/drivers/mongodb/mongodb.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include "internal/base/json.h"
#include "internal/drivers/mongodb/session.h"
#include "internal/drivers/mongodb/streams.h"
#include "internal/telemetry/telemetry.h"

namespace tessary::drivers::mongodb {

namespace {

using driver::Column;

// Both are set on the client address in Open; the connect time-out also goes to the stream target,
// which opens the connections itself.
constexpr int32_t kSelectTimeoutMs = 8000;
constexpr int32_t kConnectTimeoutMs = 8000;
// Within a call our streams wait as long as its context allows (and its deadline reaches the
// server as maxTimeMS); this bounds the waits outside any call, such as the note that ends the
// server sessions when a client is destroyed.
constexpr int32_t kSocketTimeoutMs = 8000;

// Deleters so the aliases below free libmongoc and libbson objects with their own destroy calls on
// every return path.
struct CursorFree {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
struct DatabaseFree {
  void operator()(mongoc_database_t* d) const { mongoc_database_destroy(d); }
};
struct StrvFree {
  void operator()(char** v) const { bson_strfreev(v); }
};
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorFree>;
using DatabasePtr = std::unique_ptr<mongoc_database_t, DatabaseFree>;
using StrvPtr = std::unique_ptr<char*, StrvFree>;

// A reply that bson functions fill in; destroyed whether or not they succeeded.
struct Reply {
  // Starts as a valid empty document, so bson_destroy is sound even when the call meant to fill it
  // failed before writing to it.
  bson_t doc = BSON_INITIALIZER;
  ~Reply() { bson_destroy(&doc); }
};

// Every collection shows as these two columns, whatever its documents hold: the ObjectId key and
// the whole document as JSON.
std::vector<Column> DocumentColumns() {
  return {Column{.name = "_id", .type = "ObjectId", .primary = true},
          Column{.name = "document", .type = "JSON"}};
}

// The cast to unsigned char keeps std::isspace defined for bytes above 127; text that is all white
// space ends up empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Accepts only a whole, optionally negative, base-ten integer: "42" gives 42 and "-3" gives -3,
// while "12a", " 7", "" and values beyond int64 give nullopt.
std::optional<int64_t> DecimalInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Each getter resets len and data and fills them only for its own type, so the array call takes
// over when the value is an array; every caller checks for a document or array first.
BsonPtr Copy(const bson_iter_t& it) {
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  if (bson_iter_type(&it) == BSON_TYPE_ARRAY) bson_iter_array(&it, &len, &data);
  return BsonPtr(bson_new_from_data(data, len));
}

// Uses the monotonic clock, so a change to the wall clock does not skew a query's duration.
int64_t ElapsedMs(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               started)
      .count();
}

// A host that goes into the client's address text as it is: names and IP literals only, so that
// no part of it reads as credentials, options or a second host.
bool PlainHost(std::string_view host) {
  if (host.empty()) return false;
  // Letters, digits, dots, hyphens, underscores, colons and percent signs only: "db-1.local" and
  // "::1" pass, while "a,b" fails on the comma, "h/x?tls=false" on the slash and "user:pw@h" on
  // the at sign.
  return std::ranges::all_of(host, [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
  });
}

// A call cut short answers why it ended (its context), not with the read that was broken off.
Result<driver::Result> Ended(const Context& ctx, Result<driver::Result> r) {
  // Only a failure is replaced: if the context ended but the call still finished, its result
  // stands.
  if (!r) {
    if (auto err = ctx.Err()) return Fail(*err);
  }
  return r;
}

// Called before borrowing a client, so a call whose context has already ended fails at once
// instead of waiting in the pool.
Status CheckContext(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

}  // namespace

// ---- clients ----

struct ClientSlot {
  // Destroyed by Clients or by a Lease that drops the slot; the streams passed as initiator data
  // live in the same slot.
  mongoc_client_t* client = nullptr;
  std::unique_ptr<ClientStreams> streams;
};

class Clients {
 public:
  // The body destroys every client before the members, and with them each slot's ClientStreams,
  // are destroyed, so no client outlives the streams its initiator points to.
  ~Clients() {
    for (ClientSlot& c : all) mongoc_client_destroy(c.client);
    if (uri) mongoc_uri_destroy(uri);
  }

  // A single-threaded client over our streams, added to the idle ones; false only when the
  // address options are refused.
  bool Add(bson_error_t* error) {
    // Each client gets its own ClientStreams built from the shared target; the initiator makes
    // libmongoc open its connections through them.
    mongoc_client_t* c = mongoc_client_new_from_uri_with_error(uri, error);
    if (!c) return false;
    mongoc_client_set_error_api(c, MONGOC_ERROR_API_VERSION_2);
    auto streams = std::make_unique<ClientStreams>(target);
    mongoc_client_set_stream_initiator(c, InitiateStream, streams.get());
    all.push_back({c, std::move(streams)});
    idle.push_back(&all.back());
    return true;
  }

  // Owned here; Open sets its options once before the first Add, and every later client is made
  // from the same address.
  mongoc_uri_t* uri = nullptr;
  StreamTarget target;
  // Guards all and idle; returned wakes a Lease waiting for an idle client.
  std::mutex mu;
  std::condition_variable returned;
  // A std::list so that slot pointers held in idle and by leases stay valid while other slots are
  // added or spliced out.
  std::list<ClientSlot> all;      // each lent to one caller at a time
  std::vector<ClientSlot*> idle;  // of all
};

// Blocks until a client is idle; the loop repeats only when the client it took has an ended
// connection.
Lease::Lease(std::shared_ptr<Clients> clients, const Context& ctx) : clients_(std::move(clients)) {
  std::list<ClientSlot> gone;
  {
    std::unique_lock lock(clients_->mu);
    for (;;) {
      bson_error_t error;
      // The options were accepted for the first client; should another be refused, wait for one.
      if (clients_->idle.empty()) (void)clients_->Add(&error);
      clients_->returned.wait(lock, [&] { return !clients_->idle.empty(); });
      // Takes the most recently returned client first.
      lent_ = clients_->idle.back();
      clients_->idle.pop_back();
      // A client whose connection the server closed while it was idle would fail the call with
      // it: a new client takes its place.
      if (!lent_->streams->Ended()) break;
      auto it = std::ranges::find(clients_->all, lent_, [](ClientSlot& c) { return &c; });
      gone.splice(gone.end(), clients_->all, it);
    }
  }
  // Ended clients were moved out under the lock and are destroyed after it is released, so other
  // callers can borrow meanwhile.
  for (ClientSlot& c : gone) mongoc_client_destroy(c.client);
  // Built from this call's context and the client's streams; the destructor ends it first, before
  // reading broken.
  scope_.emplace(ctx, *lent_->streams);
}

Lease::~Lease() {
  scope_.reset();
  if (lent_->streams->broken) {
    // A single-threaded client that lost a connection would refuse to look for its server again
    // for a while; a new one looks at once.
    std::list<ClientSlot> gone;
    {
      std::lock_guard lock(clients_->mu);
      auto it = std::ranges::find(clients_->all, lent_, [](ClientSlot& c) { return &c; });
      gone.splice(gone.end(), clients_->all, it);
    }
    // gone holds exactly the one slot spliced out, so front() is the lent client; its streams are
    // freed with the list at the end of the block, after the client.
    mongoc_client_destroy(gone.front().client);
  } else {
    std::lock_guard lock(clients_->mu);
    clients_->idle.push_back(lent_);
  }
  // Notified in both branches so a Lease waiting on returned rechecks idle.
  clients_->returned.notify_one();
}

mongoc_client_t* Lease::get() const { return lent_->client; }

// Keeps the message and the numeric code; the error domain is not carried over.
Error MongoError(const bson_error_t& error) {
  Error err(error.message, "mongoc.Error");
  ErrorCodes codes;
  codes.code = error.code;
  err.SetCodes(codes);
  return err;
}

// Never below 1: with 400 microseconds left the cast gives 0, and a maxTimeMS of 0 would ask the
// server for no limit.
int64_t MaxTimeMs(SteadyClock::duration left) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
}

// Empty options when the context has no deadline; otherwise 2.5 s left goes to the server as
// maxTimeMS 2500.
BsonPtr OperationOptions(const Context& ctx) {
  BsonPtr opts(bson_new());
  if (auto left = ctx.Remaining()) BSON_APPEND_INT64(opts.get(), "maxTimeMS", MaxTimeMs(*left));
  return opts;
}

Result<std::shared_ptr<driver::Session>> Open(const Context&, const driver::Connection& conn) {
  // mongoc_init runs once per process, before any other libmongoc call, whichever session opens
  // first.
  static std::once_flag init;
  std::call_once(init, [] {
    mongoc_init();
    // The library's own chatter (debug notes, retried aborts) stays out of the program's log;
    // what the user needs comes back as errors.
    mongoc_log_set_handler(
        [](mongoc_log_level_t level, const char* domain, const char* message, void* data) {
          if (level <= MONGOC_LOG_LEVEL_ERROR)
            mongoc_log_default_handler(level, domain, message, data);
        },
        nullptr);
  });
  // Checked before any text is built, since the host is spliced into the address string as it is.
  if (!PlainHost(conn.host)) return Fail("invalid MongoDB host");
  driver::Connection target = conn;
  // Port 0 means unset and becomes 27017, the default MakeSpec also declares.
  if (target.port == 0) target.port = 27017;
  // The trailing slash ends the host list with no database or options; each request names its
  // database instead (see DatabaseOf).
  const std::string text = "mongodb://" + driver::ServerAddress(target) + "/";
  auto clients = std::make_shared<Clients>();
  bson_error_t error;
  clients->uri = mongoc_uri_new_with_error(text.c_str(), &error);
  if (!clients->uri) return Fail(MongoError(error));
  mongoc_uri_t* uri = clients->uri;
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kSelectTimeoutMs);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, kConnectTimeoutMs);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, kSocketTimeoutMs);
  if (!conn.username.empty()) {
    // Credentials through the setters: the password never goes into an address text.
    if (!mongoc_uri_set_username(uri, conn.username.c_str()) ||
        !mongoc_uri_set_password(uri, conn.password.c_str()) ||
        !mongoc_uri_set_auth_source(
            uri, conn.auth_database.empty() ? "admin" : conn.auth_database.c_str())) {
      // Any setter refusing its value fails the whole open; the auth source is admin when none is
      // saved.
      return Fail("invalid MongoDB credentials");
    }
  }
  // Through a tunnel only the one forwarded address exists: no discovery of other members.
  if (conn.ssh.enabled) mongoc_uri_set_option_as_bool(uri, MONGOC_URI_DIRECTCONNECTION, true);

  // When driver::TLS gives nothing, the target stays plain and no TLS context is made.
  if (const auto tls = driver::TLS(conn)) {
    // libmongoc's own TLS can set neither the lowest version nor a name other than the address
    // dialled (a tunnel's local port stands for the saved host): our streams do both.
    clients->target.tls = platform::net::TlsOptions{
        .server_name = tls->server_name, .verify = tls->verify, .min_version = tls->min_version};
    // The TLS context is made once, at open; a failure to make it fails Open before any client
    // exists.
    clients->target.tls_context = TRY(platform::net::TlsContext::Make(*clients->target.tls));
  }
  clients->target.connect_timeout_ms = kConnectTimeoutMs;
  // This first Add is the only one whose refusal is reported; Lease ignores the result of later
  // ones.
  if (!clients->Add(&error)) return Fail(MongoError(error));
  return std::shared_ptr<driver::Session>(std::make_shared<Session>(conn, std::move(clients)));
}

// ---- session ----

Session::Session(driver::Connection conn, std::shared_ptr<Clients> clients)
    : conn_(std::move(conn)), clients_(std::move(clients)) {}

Session::~Session() { (void)Close(Context::Background()); }

// Hands out a reference under the lock, so a call that already holds the pool keeps it through a
// concurrent Close.
Result<std::shared_ptr<Clients>> Session::Current() {
  std::lock_guard lock(mu_);
  if (!clients_) return Fail("MongoDB session is closed");
  return clients_;
}

// May block in the Lease constructor until a client is idle.
Result<std::unique_ptr<Lease>> Session::Borrow(const Context& ctx) {
  return std::make_unique<Lease>(TRY(Current()), ctx);
}

Status Session::Close(const Context&) {
  std::shared_ptr<Clients> clients;
  {
    std::lock_guard lock(mu_);
    // Swapped out under the lock and released after it: a second Close finds null, and later calls
    // fail in Current.
    clients.swap(clients_);
  }
  // The pool ends with the last lease: an operation still running keeps it until it is done.
  return {};
}

Status Session::Ping(const Context& ctx) {
  TRY(CheckContext(ctx));
  auto lease = TRY(Borrow(ctx));
  BsonPtr ping(BCON_NEW("ping", BCON_INT32(1)));
  // The prefs object is freed right after the command, whatever its outcome.
  mongoc_read_prefs_t* primary = mongoc_read_prefs_new(MONGOC_READ_PRIMARY);
  Reply reply;
  bson_error_t error;
  const bool ok =
      mongoc_client_command_simple(lease->get(), "admin", ping.get(), primary, &reply.doc, &error);
  mongoc_read_prefs_destroy(primary);
  if (!ok) {
    if (auto err = ctx.Err()) return Fail(*err);  // cut off: the call ended, not the server
    return Fail(MongoError(error));
  }
  return {};
}

Result<std::vector<std::string>> Session::Schemas(const Context& ctx) {
  TRY(CheckContext(ctx));
  auto lease = TRY(Borrow(ctx));
  bson_error_t error;
  // A null-terminated array freed by StrvPtr; null means the command failed.
  StrvPtr names(mongoc_client_get_database_names_with_opts(lease->get(), nullptr, &error));
  if (!names) return Fail(MongoError(error));
  std::vector<std::string> out;
  for (char** n = names.get(); *n; ++n) out.emplace_back(*n);
  return out;
}

// The request's schema wins, then the saved database, then "test": an empty schema with saved
// database "shop" gives "shop".
std::string Session::DatabaseOf(const driver::Request& req) const {
  if (!req.schema.empty()) return req.schema;
  return conn_.database.empty() ? "test" : conn_.database;
}

Result<std::vector<driver::Table>> Session::Tables(const Context& ctx, const driver::Request& req) {
  TRY(CheckContext(ctx));
  auto lease = TRY(Borrow(ctx));
  DatabasePtr db(mongoc_client_get_database(lease->get(), DatabaseOf(req).c_str()));
  bson_error_t error;
  StrvPtr names(mongoc_database_get_collection_names_with_opts(db.get(), nullptr, &error));
  if (!names) return Fail(MongoError(error));
  std::vector<driver::Table> out;
  for (char** n = names.get(); *n; ++n) out.push_back({.name = *n, .type = "COLLECTION"});
  return out;
}

// No server round trip: every collection has the same two columns.
Result<std::vector<Column>> Session::Columns(const Context&, const driver::Request&) {
  return DocumentColumns();
}

Result<driver::TableInfo> Session::TableInfo(const Context&, const driver::Request& req) {
  driver::TableInfo info;
  info.columns = DocumentColumns();
  // A JSON create command with the table name escaped by AppendJsonString: table orders gives
  // {"create":"orders"}.
  info.creation = "{\"create\":";
  AppendJsonString(info.creation, req.table);
  info.creation += "}";
  return info;
}

Result<driver::Result> Session::Query(const Context& ctx, const driver::Request& req) {
  // Run does the work inside a telemetry step named mongodb.query; Ended then reports a cut-off
  // call by its context's error.
  return telemetry::InStep(ctx, "mongodb.query", [&](const Context& c, const auto&) {
    return Ended(c, Run(c, req, nullptr));
  });
}

Status Session::Stream(const Context& ctx, const driver::Request& req, const driver::Emit& emit) {
  auto r = telemetry::InStep(ctx, "mongodb.query", [&](const Context& c, const auto&) {
    return Ended(c, Run(c, req, &emit));
  });
  // Rows already went to emit, so only the status of the run is kept.
  if (!r) return Fail(r.error());
  return {};
}

namespace {

// Any other sign, such as LIKE, gives null and the filter is refused.
const char* GridOperator(std::string_view op) {
  if (op == "=") return "$eq";
  if (op == "!=") return "$ne";
  if (op == ">") return "$gt";
  if (op == "<") return "$lt";
  if (op == ">=") return "$gte";
  if (op == "<=") return "$lte";
  return nullptr;
}

// Exactly 24 hexadecimal digits in either case, the text form of an ObjectId.
bool Hex24(std::string_view s) {
  return s.size() == 24 && std::ranges::all_of(s, [](unsigned char c) { return std::isxdigit(c); });
}

// Appends {column: {operator: value}} for one grid filter.
Status AppendGridFilter(bson_t& filter, const driver::Filter& f) {
  // The document column is a whole document, not a comparable value, so such filters are turned
  // away with a hint.
  if (f.column == "document") {
    return Fail(
        "filter document fields using a find command, for example "
        "{\"find\":\"collection\",\"filter\":{\"field\":\"value\"}}");
  }
  const char* op = GridOperator(f.op);
  if (!op) return Fail("use a MongoDB JSON filter for this operator");
  bson_t child;
  bson_append_document_begin(&filter, f.column.data(), static_cast<int>(f.column.size()), &child);
  // Columns other than _id always compare as strings: a value of 42 is matched as the text "42".
  if (f.column != "_id") {
    bson_append_utf8(&child, op, -1, f.value.data(), static_cast<int>(f.value.size()));
  } else if (Hex24(f.value)) {
    // An ObjectId's digits may all be decimal ones: as JSON they would read as a number.
    bson_oid_t oid;
    bson_oid_init_from_string(&oid, f.value.c_str());
    bson_append_oid(&child, op, -1, &oid);
  } else if (auto typed = ReadExtendedJson("{\"v\": " + f.value + "}"); typed) {
    bson_iter_t v;
    if (Find(**typed, "v", v)) {
      bson_append_iter(&child, op, -1, &v);
    } else {
      bson_append_utf8(&child, op, -1, f.value.data(), static_cast<int>(f.value.size()));
    }
  } else {
    bson_append_utf8(&child, op, -1, f.value.data(), static_cast<int>(f.value.size()));
  }
  bson_append_document_end(&filter, &child);
  return {};
}

// Reads the rows of a cursor: to emit, or into result (keeping page_size rows and noting that
// there are more when page_size is set).
Status ReadCursor(const Context& ctx, mongoc_cursor_t* cursor, const driver::Emit* emit,
                  int64_t page_size, driver::Result& result) {
  const bson_t* doc = nullptr;
  // doc belongs to the cursor and is valid only until the next mongoc_cursor_next, so DocumentRow
  // converts it at once.
  while (mongoc_cursor_next(cursor, &doc)) {
    Row row = DocumentRow(*doc);
    if (emit) {
      TRY((*emit)(result.columns, row));
      // Checked after each emitted row, so a long stream stops between rows once the call is
      // cancelled.
      TRY(CheckContext(ctx));
      continue;
    }
    result.rows.push_back(std::move(row));
  }
  bson_error_t error;
  // A cursor stopped by an error ends the loop just as its last row does; this check tells the two
  // apart.
  if (mongoc_cursor_error(cursor, &error)) return Fail(MongoError(error));
  // Paged reads ask for one row more than the page: with page_size 50 and 51 rows read, has_more
  // is set and the extra row is dropped.
  if (page_size > 0 && static_cast<int64_t>(result.rows.size()) > page_size) {
    result.has_more = true;
    result.rows.resize(static_cast<size_t>(page_size));
  }
  return {};
}

}  // namespace

Result<driver::Result> Session::Run(const Context& ctx, const driver::Request& req,
                                    const driver::Emit* emit) {
  if (req.page < 0 || !driver::ValidPageSize(req.page_size)) {
    return Fail("invalid page or page size");
  }
  TRY(CheckContext(ctx));
  const auto started = std::chrono::steady_clock::now();
  const std::string database = DatabaseOf(req);
  std::string collection = req.table;
  BsonPtr sort(BCON_NEW("_id", BCON_INT32(1)));
  BsonPtr filter(bson_new());
  int64_t skip = 0, limit = 0;
  BsonPtr projection;  // {"projection": value} when the command names one
  BsonPtr pipeline;    // the stages, as an array document
  driver::Result result;
  result.columns = DocumentColumns();
  // -1 marks the total as unknown; only the paged find below sets it.
  result.total = -1;

  BsonPtr command;
  // Blank text means browse the selected table with no command.
  if (const auto text = Trim(req.sql); !text.empty()) {
    auto read = ReadExtendedJson(text);
    if (!read) return Fail(Error::Wrap(read.error(), "enter a MongoDB command as Extended JSON"));
    command = std::move(*read);
  }

  // Execute sends the command as it is to the request's database and shows the whole reply as one
  // JSON cell; without command text it falls through to browsing.
  if (req.execute && command) {
    if (conn_.read_only) return Fail("connection is read-only");
    auto lease = TRY(Borrow(ctx));
    Reply reply;
    bson_error_t error;
    const bool ok = mongoc_client_command_with_opts(lease->get(), database.c_str(), command.get(),
                                                    nullptr, nullptr, &reply.doc, &error);
    if (!ok) return Fail(MongoError(error));
    result.columns = {Column{.name = "result", .type = "JSON"}};
    Row row = std::make_shared<const ValueList>(ValueList{DocumentCell(reply.doc)});
    result.rows = {row};
    result.duration = ElapsedMs(started);
    if (emit) {
      // A null row first hands the columns to emit, as the browse path does with its header.
      TRY((*emit)(result.columns, nullptr));
      TRY((*emit)(result.columns, row));
    }
    return result;
  }

  std::string first_key;
  if (command) {
    bson_iter_t it;
    bson_iter_init(&it, command.get());
    // The first pass reads the find command's fields and remembers the first key, which decides
    // the mode below.
    while (bson_iter_next(&it)) {
      const std::string_view key = bson_iter_key(&it);
      if (first_key.empty()) first_key = key;
      if (key == "find") {
        collection = BSON_ITER_HOLDS_UTF8(&it) ? bson_iter_utf8(&it, nullptr) : "";
      } else if (key == "skip" || key == "limit") {
        // The value's plain text must be a whole number of zero or more; anything else refuses the
        // query.
        const auto n = DecimalInt(PlainText(it));
        if (!n || *n < 0) return Fail("find skip/limit must be nonnegative integers");
        (key == "skip" ? skip : limit) = *n;
      } else if (key == "sort" && BSON_ITER_HOLDS_DOCUMENT(&it)) {
        sort = Copy(it);
      } else if (key == "filter" && BSON_ITER_HOLDS_DOCUMENT(&it)) {
        filter = Copy(it);
      } else if (key == "projection") {
        projection = Wrap("projection", *bson_iter_value(&it));
      }
    }
  }
  // Grid filters are added after the command's own, so a document must match both; any refused
  // filter refuses the query.
  for (const auto& f : req.filters) TRY(AppendGridFilter(*filter, f));
  // A grid sort replaces the command's sort: name descending gives {name: -1, _id: 1}.
  if (!req.sort.empty()) {
    sort.reset(bson_new());
    BSON_APPEND_INT32(sort.get(), req.sort.c_str(), req.desc ? -1 : 1);
    // Equal sort values have no order of their own: without a tie-breaker, skip-based pages
    // could repeat or miss documents.
    if (req.sort != "_id") BSON_APPEND_INT32(sort.get(), "_id", 1);
  }
  // The second pass runs after the first, so an aggregate name overrides a find name when both are
  // given.
  if (command) {
    bson_iter_t it;
    bson_iter_init(&it, command.get());
    while (bson_iter_next(&it)) {
      const std::string_view key = bson_iter_key(&it);
      if (key == "aggregate") {
        collection = BSON_ITER_HOLDS_UTF8(&it) ? bson_iter_utf8(&it, nullptr) : "";
      } else if (key == "pipeline") {
        bool stages = BSON_ITER_HOLDS_ARRAY(&it);
        if (stages) {
          bson_iter_t stage;
          bson_iter_recurse(&it, &stage);
          while (bson_iter_next(&stage)) stages = stages && BSON_ITER_HOLDS_DOCUMENT(&stage);
        }
        // An empty array passes; any element that is not a document refuses the query.
        if (!stages) return Fail("aggregate pipeline must be an array of stage documents");
        pipeline = Copy(it);
      }
    }
  }
  if (collection.empty()) {
    return Fail("select a collection or provide find/aggregate in the JSON command");
  }
  // The server reads a command by its first key, so only find or aggregate first are run here.
  if (command && first_key != "find" && first_key != "aggregate") {
    return Fail(
        "result mode accepts find or aggregate; use Execute command for other database "
        "commands");
  }
  // The header goes out before the server is asked, so a consumer sees the columns even for an
  // empty result.
  if (emit) TRY((*emit)(result.columns, nullptr));
  const int64_t page_size = emit ? 0 : req.page_size;
  // Whole pages are skipped: page 2 of 50 starts at document 100.
  const int64_t offset = req.page * req.page_size;

  auto lease = TRY(Borrow(ctx));
  CollectionPtr coll(
      mongoc_client_get_collection(lease->get(), database.c_str(), collection.c_str()));
  // Starts with only maxTimeMS; the find path adds its options after counting.
  BsonPtr opts = OperationOptions(ctx);
  CursorPtr cursor;
  if (pipeline) {
    BsonPtr stages(bson_new());
    bson_t array;
    bson_append_array_begin(stages.get(), "pipeline", -1, &array);
    bson_iter_t it;
    bson_iter_init(&it, pipeline.get());
    uint32_t n = 0;
    while (bson_iter_next(&it)) {
      bson_iter_t stage;
      bson_iter_recurse(&it, &stage);
      while (bson_iter_next(&stage)) {
        const std::string_view key = bson_iter_key(&stage);
        // Write stages refuse the query; the open array is closed first so the stages document is
        // not left with an open child.
        if (key == "$out" || key == "$merge") {
          bson_append_array_end(stages.get(), &array);
          return Fail("write aggregation stages require Execute command");
        }
      }
      // Stages are copied with keys 0, 1, 2 and on, as a BSON array needs.
      bson_append_iter(&array, std::to_string(n++).c_str(), -1, &it);
    }
    // Paging becomes two more stages: page 2 of 50 adds $skip 100 and $limit 51, the extra
    // document telling ReadCursor there is more. Aggregates get no total.
    if (!emit) {
      BsonPtr skip_stage(BCON_NEW("$skip", BCON_INT64(offset)));
      BsonPtr limit_stage(BCON_NEW("$limit", BCON_INT64(req.page_size + 1)));
      bson_append_document(&array, std::to_string(n++).c_str(), -1, skip_stage.get());
      bson_append_document(&array, std::to_string(n++).c_str(), -1, limit_stage.get());
    }
    bson_append_array_end(stages.get(), &array);
    cursor.reset(mongoc_collection_aggregate(coll.get(), MONGOC_QUERY_NONE, stages.get(),
                                             opts.get(), nullptr));
  } else {
    // In emit mode the command's own skip and limit go to the server unchanged.
    int64_t find_skip = skip, find_limit = limit;
    if (!emit) {
      int64_t wanted = req.page_size + 1;
      // The command's limit bounds the whole result: limit 120 with page 3 of 50 has offset 150
      // and returns no rows without asking the server.
      if (limit > 0 && offset >= limit) {
        result.duration = ElapsedMs(started);
        return result;
      }
      // Otherwise the page is cut to what the limit leaves: page 2 of 50 with limit 120 asks for
      // min(51, 20) = 20 documents, so has_more stays false.
      if (limit > 0) wanted = std::min(wanted, limit - offset);
      // The command's skip shifts every page: skip 10 and page 1 of 50 start the find at 60.
      find_skip = offset + skip;
      find_limit = wanted;
      bson_error_t error;
      // Counted before sort, skip and limit are added to opts, so the count sees only the filter
      // and maxTimeMS; a negative count means failure.
      const int64_t count = mongoc_collection_count_documents(coll.get(), filter.get(), opts.get(),
                                                              nullptr, nullptr, &error);
      if (count < 0) return Fail(MongoError(error));
      // The total is what the command's skip and limit leave: 130 matches with skip 10 and limit
      // 100 give 100; skip 200 gives 0, not a negative total.
      result.total = std::max<int64_t>(0, count - skip);
      if (limit > 0) result.total = std::min(result.total, limit);
    }
    BSON_APPEND_DOCUMENT(opts.get(), "sort", sort.get());
    if (find_skip > 0) BSON_APPEND_INT64(opts.get(), "skip", find_skip);
    if (projection) {
      bson_iter_t it;
      if (Find(*projection, "projection", it)) bson_append_iter(opts.get(), "projection", -1, &it);
    }
    if (find_limit > 0) BSON_APPEND_INT64(opts.get(), "limit", find_limit);
    // The whole page in one reply instead of the server's first batch and a getMore.
    if (!emit) BSON_APPEND_INT64(opts.get(), "batchSize", find_limit);
    cursor.reset(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
  }
  TRY(ReadCursor(ctx, cursor.get(), emit, page_size, result));
  result.duration = ElapsedMs(started);
  return result;
}

Result<std::vector<driver::Process>> Session::Processes(const Context& ctx,
                                                        const driver::Request& req) {
  TRY(CheckContext(ctx));
  auto lease = TRY(Borrow(ctx));
  // $ownOps limits currentOp to operations of the connected user.
  BsonPtr command(BCON_NEW("currentOp", BCON_INT32(1), "$ownOps", BCON_BOOL(true)));
  Reply reply;
  bson_error_t error;
  if (!mongoc_client_command_simple(lease->get(), "admin", command.get(), nullptr, &reply.doc,
                                    &error)) {
    return Fail(MongoError(error));
  }
  std::vector<driver::Process> out;
  const auto now = NowUnixNanos();
  bson_iter_t list, op;
  // A reply without an inprog array gives an empty list, not an error.
  if (!Find(reply.doc, "inprog", list) || !BSON_ITER_HOLDS_ARRAY(&list)) return out;
  bson_iter_recurse(&list, &op);
  while (bson_iter_next(&op)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&op)) continue;
    BsonPtr entry = Copy(op);
    bson_iter_t f;
    // Entries whose active field is missing or false are skipped.
    if (!Find(*entry, "active", f) || !bson_iter_as_bool(&f)) continue;
    driver::Process p;
    p.connection_id = req.id;
    p.source = "database";
    p.can_cancel = true;
    if (Find(*entry, "opid", f)) p.id = PlainText(f);
    if (Find(*entry, "desc", f) && BSON_ITER_HOLDS_UTF8(&f)) p.state = bson_iter_utf8(&f, nullptr);
    if (Find(*entry, "command", f) && BSON_ITER_HOLDS_DOCUMENT(&f)) p.query = RelaxedJson(*Copy(f));
    int64_t secs = 0;
    if (Find(*entry, "secs_running", f) && BSON_ITER_HOLDS_NUMBER(&f))
      secs = bson_iter_as_int64(&f);
    // Only whole seconds are known, so the start is accurate to a second; without a numeric
    // secs_running it is now.
    p.started_at.instant = now - std::chrono::seconds(secs);
    out.push_back(std::move(p));
  }
  return out;
}

Status Session::CancelProcess(const Context& ctx, const driver::Request& req) {
  // The ID must be a decimal integer and is checked before the context or a client is touched:
  // 12345 is sent as killOp's op.
  const auto id = DecimalInt(req.request_id);
  if (!id) return Fail("invalid operation ID");
  TRY(CheckContext(ctx));
  auto lease = TRY(Borrow(ctx));
  BsonPtr command(BCON_NEW("killOp", BCON_INT32(1), "op", BCON_INT64(*id)));
  Reply reply;
  bson_error_t error;
  if (!mongoc_client_command_simple(lease->get(), "admin", command.get(), nullptr, &reply.doc,
                                    &error)) {
    return Fail(MongoError(error));
  }
  return {};
}

// Open is the entry point the registry calls for the id mongodb.
driver::Spec MakeSpec() {
  return {.id = "mongodb",
          .name = "MongoDB",
          .default_port = 27017,
          .capabilities = {.documents = true},
          .open = Open};
}

void Register() { driver::Register(MakeSpec()); }

}  // namespace tessary::drivers::mongodb
