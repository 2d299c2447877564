#include <unistd.h>

#include <atomic>
#include <cctype>

#include "internal/platform/clickhouse/clickhouse.h"
#include "internal/platform/clickhouse/columns.h"
#include "internal/platform/clickhouse/wire.h"
#include "internal/platform/clickhouse/zone.h"

namespace tessary::platform::clickhouse {

const std::string& CurrentQueryId();

namespace {

using namespace std::chrono;
using net::Clock;

constexpr const char* kErrorType = "clickhouse.Exception";
constexpr const char* kClientName = "Tessary";
constexpr uint64_t kVersionMajor = 1, kVersionMinor = 0, kVersionPatch = 0;

namespace client_packet {
constexpr uint64_t kHello = 0, kQuery = 1, kData = 2, kCancel = 3, kPing = 4;
}
namespace server_packet {
constexpr uint64_t kHello = 0, kData = 1, kException = 2, kProgress = 3, kPong = 4,
                   kEndOfStream = 5, kProfileInfo = 6, kTotals = 7, kExtremes = 8,
                   kTablesStatus = 9, kLog = 10, kTableColumns = 11;
}

// Revisions from which a packet carries a field.
constexpr uint64_t kWithServerTimezone = 54058;
constexpr uint64_t kWithQuotaKey = 54060;
constexpr uint64_t kWithTotalRowsInProgress = 51554;
constexpr uint64_t kWithServerDisplayName = 54372;
constexpr uint64_t kWithVersionPatch = 54401;
constexpr uint64_t kWithClientInfo = 54032;

Error ClientError(std::string message) { return Error(std::move(message), kErrorType); }

Error InlineRowsUnsupported() {
  return ClientError(
      "clickhouse: this server reads no rows written after FORMAT in an INSERT; use INSERT … "
      "VALUES or INSERT … SELECT");
}

// A Data packet of an empty block: the end of a table's rows.
std::string EmptyBlock() {
  Writer w;
  w.VarUInt(2).String("");
  w.VarUInt(1).Fixed<uint8_t>(0).VarUInt(2).Fixed<int32_t>(-1).VarUInt(0);
  w.VarUInt(0).VarUInt(0);
  return w.data();
}

// The server's exception: its text, the code for telemetry, a nested one as the cause.
Result<Error> ReadException(Reader& in) {
  int32_t code = TRY(in.Fixed<int32_t>());
  std::string name = TRY(in.String());
  std::string message = TRY(in.String());
  (void)TRY(in.String());  // the server's stack trace
  bool nested = TRY(in.Fixed<uint8_t>()) != 0;
  std::optional<Error> cause;
  if (nested) cause = TRY(ReadException(in));
  std::string text = message.empty() ? name : message;
  Error err = cause ? Error::WrapWithMessage(*cause, text) : Error(text);
  err.SetType(kErrorType);
  ErrorCodes codes;
  codes.code = code;
  err.SetCodes(std::move(codes));
  return err;
}

class ChRows;

class ChConn final : public sql::DriverConn {
 public:
  ChConn(std::shared_ptr<const Options> options, std::unique_ptr<net::Stream> stream)
      : options_(std::move(options)),
        stream_(std::move(stream)),
        in_([this](std::string& buf) { return Fill(buf); }) {}

  Status Handshake(Clock::time_point deadline) {
    deadline_ = deadline;
    Writer w;
    w.VarUInt(client_packet::kHello)
        .String(kClientName)
        .VarUInt(kVersionMajor)
        .VarUInt(kVersionMinor)
        .VarUInt(kClientRevision)
        .String(options_->database)
        .String(options_->user)
        .String(options_->password);
    TRY(Send(w.data()));
    uint64_t packet = TRY(in_.VarUInt());
    if (packet == server_packet::kException) return Fail(TRY(ReadException(in_)));
    if (packet != server_packet::kHello) {
      return Fail(
          ClientError(fmt::format("clickhouse: unexpected packet {} in the handshake", packet)));
    }
    server_.name = TRY(in_.String());
    server_.major = TRY(in_.VarUInt());
    server_.minor = TRY(in_.VarUInt());
    server_.revision = TRY(in_.VarUInt());
    revision_ = std::min(server_.revision, kClientRevision);
    if (server_.revision >= kWithServerTimezone) server_.timezone = TRY(in_.String());
    if (server_.revision >= kWithServerDisplayName) server_.display_name = TRY(in_.String());
    if (server_.revision >= kWithVersionPatch) {
      server_.patch = TRY(in_.VarUInt());
    } else {
      server_.patch = server_.revision;
    }
    zone_ = Zone::Find(server_.timezone);
    return {};
  }

  const ServerInfo& server() const { return server_; }

  Result<std::unique_ptr<sql::DriverRows>> Query(std::string_view sql,
                                                 std::span<const Value> args) override;
  Result<int64_t> Exec(std::string_view sql, std::span<const Value> args) override;

  Status Begin(const sql::TxOptions&) override {
    return Fail(ClientError("clickhouse: transactions are not supported"));
  }
  Status Commit() override {
    return Fail(ClientError("clickhouse: transactions are not supported"));
  }
  Status Rollback() override { return {}; }
  Status Reset() override {
    if (broken_ || in_flight_) return Fail(ClientError("clickhouse: the connection is broken"));
    return {};
  }
  bool Broken() const override { return broken_; }

  Status Ping() override {
    TRY(Usable());
    deadline_ = Clock::now() + options_->read_timeout;
    Writer w;
    w.VarUInt(client_packet::kPing);
    if (auto st = Send(w.data()); !st) return Broken(st.error());
    for (;;) {
      auto packet = in_.VarUInt();
      if (!packet) return Broken(packet.error());
      if (*packet == server_packet::kPong) return {};
      if (*packet == server_packet::kProgress) {
        if (auto st = ReadProgress(); !st) return Broken(st.error());
        continue;
      }
      return Broken(
          ClientError(fmt::format("clickhouse: unexpected packet {} for a ping", *packet)));
    }
  }

  void Interrupt() override {
    interrupted_.store(true);
    stream_->Wake();
  }
  void ClearInterrupt() override { interrupted_.store(false); }

  // ---- for the rows

  // Reads packets until the next block of rows (true), or the end of the statement (false).
  // Rows of an interrupted statement are read and dropped.
  Result<bool> NextBlock(std::vector<sql::Column>* header, std::vector<std::vector<Value>>& columns,
                         size_t& rows);
  // Cancels the running statement and reads the rest of its answer.
  void Abandon() {
    if (!in_flight_) return;
    if (!cancel_sent_ && !SendCancel()) {
      Broken(ClientError("clickhouse: the connection to the server was lost"));
      return;
    }
    std::vector<std::vector<Value>> columns;
    size_t rows = 0;
    for (;;) {
      auto more = NextBlock(nullptr, columns, rows);
      if (!more || !*more) break;
    }
  }

 private:
  friend class ChRows;

  Status Usable() {
    if (broken_) return Fail(ClientError("clickhouse: the connection to the server was lost"));
    if (in_flight_) return Fail(ClientError("clickhouse: a statement is still running"));
    return {};
  }

  std::unexpected<Error> Broken(Error err) {
    broken_ = true;
    in_flight_ = false;
    return std::unexpected(std::move(err));
  }

  // Sends a statement and reads its answer up to its first block of rows.
  Result<std::unique_ptr<sql::DriverRows>> Send(const std::string& text, bool insert);

  Status Send(std::string_view data) {
    for (;;) {
      auto st = stream_->Write(data, deadline_);
      if (st || !st.error().Is(net::kWoken)) return st;
      // A wake-up while writing: the cancel is sent once the query is out.
    }
  }

  Status Fill(std::string& buf) {
    size_t old = buf.size();
    buf.resize(old + 65536);
    for (;;) {
      auto n = stream_->Read(buf.data() + old, 65536, deadline_);
      if (n) {
        buf.resize(old + *n);
        return {};
      }
      if (!n.error().Is(net::kWoken)) {
        buf.resize(old);
        return Fail(n.error());
      }
      if (!in_flight_) {
        // Woken while logging in: the context that opens the connection ended.
        buf.resize(old);
        return Fail(n.error());
      }
      if (interrupted_.load() && !cancel_sent_) {
        if (auto st = SendCancel(); !st) {
          buf.resize(old);
          return st;
        }
      }
    }
  }

  Status SendCancel() {
    cancel_sent_ = true;
    Writer w;
    w.VarUInt(client_packet::kCancel);
    return Send(w.data());
  }

  Status ReadProgress() {
    TRY(in_.VarUInt());  // rows
    TRY(in_.VarUInt());  // bytes
    if (revision_ >= kWithTotalRowsInProgress) TRY(in_.VarUInt());
    return {};
  }

  Status ReadProfileInfo() {
    TRY(in_.VarUInt());         // rows
    TRY(in_.VarUInt());         // blocks
    TRY(in_.VarUInt());         // bytes
    TRY(in_.Fixed<uint8_t>());  // applied limit
    TRY(in_.VarUInt());         // rows before limit
    TRY(in_.Fixed<uint8_t>());  // calculated rows before limit
    return {};
  }

  // One block: its columns' names and types into header (when given), its values into columns.
  Status ReadBlock(std::vector<sql::Column>* header, std::vector<std::vector<Value>>& columns,
                   size_t& rows, bool keep) {
    for (;;) {
      uint64_t field = TRY(in_.VarUInt());
      if (field == 0) break;
      if (field == 1) {
        TRY(in_.Fixed<uint8_t>());
      } else if (field == 2) {
        TRY(in_.Fixed<int32_t>());
      } else {
        return Fail(ClientError(fmt::format("clickhouse: unknown block field {}", field)));
      }
    }
    uint64_t ncols = TRY(in_.VarUInt());
    uint64_t nrows = TRY(in_.VarUInt());
    if (ncols > 100000 || nrows > (uint64_t{1} << 32)) {
      return Fail(ClientError("clickhouse: malformed block"));
    }
    rows = static_cast<size_t>(nrows);
    if (header) header->clear();
    if (keep) columns.resize(static_cast<size_t>(ncols));
    if (types_.size() < ncols) types_.resize(static_cast<size_t>(ncols));
    for (size_t c = 0; c < ncols; ++c) {
      std::string name = TRY(in_.String());
      std::string type = TRY(in_.String());
      if (header) {
        header->push_back({name, type, type.starts_with("Nullable(")});
      }
      if (type_texts_.size() <= c) type_texts_.resize(c + 1);
      if (type_texts_[c] != type) {
        types_[c] = TRY(ParseType(type));
        type_texts_[c] = std::move(type);
      }
      std::vector<Value> scratch;
      if (rows > 0) TRY(ReadColumn(in_, types_[c], rows, *zone_, keep ? columns[c] : scratch));
    }
    return {};
  }

  std::shared_ptr<const Options> options_;
  std::unique_ptr<net::Stream> stream_;
  Reader in_;
  ServerInfo server_;
  uint64_t revision_ = 0;
  std::shared_ptr<const Zone> zone_;
  Clock::time_point deadline_{};
  std::vector<Type> types_;
  std::vector<std::string> type_texts_;
  std::atomic<bool> interrupted_{false};
  bool in_flight_ = false;
  bool cancel_sent_ = false;
  bool broken_ = false;
  bool awaiting_data_ = false;               // an INSERT is running
  bool blocks_requested_ = false;            // and the server asked for its rows as blocks
  std::vector<sql::Column> insert_columns_;  // what the server asked for
};

class ChRows final : public sql::DriverRows {
 public:
  ChRows(ChConn* conn, std::vector<sql::Column> columns, std::vector<std::vector<Value>> first,
         size_t rows)
      : conn_(conn), columns_(std::move(columns)), block_(std::move(first)), rows_(rows) {}
  ~ChRows() override { conn_->Abandon(); }

  const std::vector<sql::Column>& Columns() const override { return columns_; }

  Result<bool> Next(std::span<Value> row) override {
    while (at_ >= rows_) {
      if (done_) return false;
      at_ = 0;
      rows_ = 0;
      auto more = conn_->NextBlock(nullptr, block_, rows_);
      if (!more) {
        done_ = true;
        return Fail(more.error());
      }
      if (!*more) {
        done_ = true;
        return false;
      }
    }
    for (size_t c = 0; c < row.size() && c < block_.size(); ++c) std::swap(row[c], block_[c][at_]);
    ++at_;
    return true;
  }

 private:
  ChConn* conn_;
  std::vector<sql::Column> columns_;
  std::vector<std::vector<Value>> block_;
  size_t rows_ = 0;
  size_t at_ = 0;
  bool done_ = false;
};

class NoRows final : public sql::DriverRows {
 public:
  const std::vector<sql::Column>& Columns() const override { return columns_; }
  Result<bool> Next(std::span<Value>) override { return false; }

 private:
  std::vector<sql::Column> columns_;
};

Result<bool> ChConn::NextBlock(std::vector<sql::Column>* header,
                               std::vector<std::vector<Value>>& columns, size_t& rows) {
  if (!in_flight_) return false;
  auto fail = [&](Error err) -> Result<bool> { return Broken(std::move(err)); };
  for (;;) {
    auto packet = in_.VarUInt();
    if (!packet) return fail(packet.error());
    switch (*packet) {
      case server_packet::kData: {
        if (auto st = in_.String(); !st) return fail(st.error());
        std::vector<sql::Column> names;
        if (auto st = ReadBlock(&names, columns, rows, !cancel_sent_); !st) return fail(st.error());
        if (awaiting_data_) {
          // The INSERT's structure: the server waits for blocks of rows instead of reading the
          // statement's own. An empty block ends the statement with nothing written.
          awaiting_data_ = false;
          blocks_requested_ = true;
          insert_columns_ = std::move(names);
          if (auto st = Send(EmptyBlock()); !st) return fail(st.error());
          continue;
        }
        if (header && header->empty()) *header = names;
        if (cancel_sent_) continue;
        if (header || rows > 0) return true;
        continue;
      }
      case server_packet::kTotals:
      case server_packet::kExtremes:
      case server_packet::kLog: {
        if (auto st = in_.String(); !st) return fail(st.error());
        std::vector<std::vector<Value>> ignored;
        size_t n = 0;
        if (auto st = ReadBlock(nullptr, ignored, n, false); !st) return fail(st.error());
        continue;
      }
      case server_packet::kProgress:
        if (auto st = ReadProgress(); !st) return fail(st.error());
        continue;
      case server_packet::kProfileInfo:
        if (auto st = ReadProfileInfo(); !st) return fail(st.error());
        continue;
      case server_packet::kTableColumns:
        if (auto st = in_.String(); !st) return fail(st.error());
        if (auto st = in_.String(); !st) return fail(st.error());
        continue;
      case server_packet::kException: {
        auto err = ReadException(in_);
        if (!err) return fail(err.error());
        in_flight_ = false;
        if (interrupted_.load()) return Fail(ClientError("the statement was interrupted"));
        return Fail(*err);
      }
      case server_packet::kEndOfStream:
        in_flight_ = false;
        if (cancel_sent_ || interrupted_.load()) {
          return Fail(ClientError("the statement was interrupted"));
        }
        return false;
      default:
        return fail(ClientError(fmt::format("clickhouse: unexpected packet {}", *packet)));
    }
  }
}

Result<std::unique_ptr<sql::DriverRows>> ChConn::Query(std::string_view sql,
                                                       std::span<const Value> args) {
  TRY(Usable());
  if (interrupted_.load()) return Fail(ClientError("the statement was interrupted"));
  std::string text = TRY(Bind(sql, args));
  auto rows = TRY(Send(text, IsInsert(text)));
  if (blocks_requested_) {
    // This server reads no rows from the statement: the same rows go in by INSERT … SELECT,
    // cast to the types of the columns that the server asked for.
    std::vector<std::string> types;
    for (const auto& c : insert_columns_) types.push_back(c.type);
    auto rewritten = ValuesAsSelect(text, types);
    if (!rewritten) return Fail(InlineRowsUnsupported());
    return Send(*rewritten, false);
  }
  return rows;
}

Result<std::unique_ptr<sql::DriverRows>> ChConn::Send(const std::string& text, bool insert) {
  deadline_ = Clock::now() + options_->read_timeout;
  Writer w;
  w.VarUInt(client_packet::kQuery).String(CurrentQueryId());
  if (revision_ >= kWithClientInfo) {
    char host[256] = "";
    ::gethostname(host, sizeof host - 1);
    w.Fixed<uint8_t>(1)  // the initial query
        .String("")      // initial user
        .String("")      // initial query id
        .String("0.0.0.0:0")
        .Fixed<uint8_t>(1)  // over TCP
        .String("")         // operating-system user
        .String(host)
        .String(kClientName)
        .VarUInt(kVersionMajor)
        .VarUInt(kVersionMinor)
        .VarUInt(kClientRevision);
    if (revision_ >= kWithQuotaKey) w.String("");
    if (revision_ >= kWithVersionPatch) w.VarUInt(kVersionPatch);
  }
  w.String("");  // no settings
  w.VarUInt(2);  // run to completion
  w.VarUInt(0);  // no compression
  w.String(text);
  std::string packets = w.data() + EmptyBlock();  // the end of the (absent) external tables
  in_flight_ = true;
  cancel_sent_ = false;
  awaiting_data_ = insert;
  blocks_requested_ = false;
  if (auto st = Send(std::string_view(packets)); !st) return Broken(st.error());
  std::vector<sql::Column> header;
  std::vector<std::vector<Value>> first;
  size_t rows = 0;
  bool more = TRY(NextBlock(&header, first, rows));
  if (!more && header.empty()) return std::unique_ptr<sql::DriverRows>(std::make_unique<NoRows>());
  auto out = std::make_unique<ChRows>(this, std::move(header), std::move(first), rows);
  return std::unique_ptr<sql::DriverRows>(std::move(out));
}

Result<int64_t> ChConn::Exec(std::string_view sql, std::span<const Value> args) {
  auto rows = TRY(Query(sql, args));
  std::vector<Value> row(rows->Columns().size());
  while (TRY(rows->Next(row))) {
  }
  return sql::kAffectedUnknown;
}

class ChDriver final : public sql::Driver {
 public:
  ChDriver(Options options, std::shared_ptr<ServerFacts> facts)
      : options_(std::make_shared<const Options>(std::move(options))), facts_(std::move(facts)) {}

  Result<std::unique_ptr<sql::DriverConn>> Open(const Context& ctx) override {
    if (auto err = ctx.Err()) return Fail(*err);
    if (options_->tls) {
      std::lock_guard l(mu_);
      if (!tls_) tls_ = TRY(net::TlsContext::Make(*options_->tls));
    }
    auto deadline = Clock::now() + options_->dial_timeout;
    if (auto d = ctx.GetDeadline(); d && *d < deadline) deadline = *d;
    auto stream = TRY(net::Stream::New("clickhouse"));
    net::Stream* raw = stream.get();
    auto registration = ctx.OnCancel([raw] { raw->Wake(); });
    net::DialOptions dial{.host = options_->host,
                          .port = options_->port,
                          .address = options_->address,
                          .prefix = "clickhouse",
                          .tls = options_->tls,
                          .tls_context = tls_};
    if (auto st = stream->Dial(dial, deadline); !st) return Fail(ctx.Err().value_or(st.error()));
    auto conn = std::make_unique<ChConn>(options_, std::move(stream));
    auto shake_deadline = std::min(deadline, Clock::now() + options_->read_timeout);
    if (auto st = conn->Handshake(shake_deadline); !st) return Fail(ctx.Err().value_or(st.error()));
    if (facts_) facts_->Set(conn->server());
    return std::unique_ptr<sql::DriverConn>(std::move(conn));
  }

 private:
  std::shared_ptr<const Options> options_;
  std::shared_ptr<ServerFacts> facts_;
  std::mutex mu_;
  std::shared_ptr<net::TlsContext> tls_;
};

}  // namespace

std::unique_ptr<sql::Driver> NewDriver(Options options, std::shared_ptr<ServerFacts> facts) {
  if (options.address.empty()) {
    options.address = options.host.find(':') != std::string::npos
                          ? fmt::format("[{}]:{}", options.host, options.port)
                          : fmt::format("{}:{}", options.host, options.port);
  }
  return std::make_unique<ChDriver>(std::move(options), std::move(facts));
}

}  // namespace tessary::platform::clickhouse
