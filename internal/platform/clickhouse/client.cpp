#include <unistd.h>

#include <atomic>
#include <cctype>

#include "internal/platform/clickhouse/clickhouse.h"
#include "internal/platform/clickhouse/packets.h"

namespace tessary::platform::clickhouse {

const std::string& CurrentQueryId();

namespace {

using namespace std::chrono;
using net::Clock;

constexpr const char* kClientName = "Tessary";
constexpr uint64_t kVersionMajor = 1, kVersionMinor = 0, kVersionPatch = 0;
// How long the rest of a cancelled statement's answer may take to arrive.
constexpr milliseconds kCancelDrain{5000};

namespace client_packet {
constexpr uint64_t kHello = 0, kQuery = 1, kCancel = 3, kPing = 4;  // 2, Data: never sent
}

Error InlineRowsUnsupported() {
  return ClientError(
      "clickhouse: this server reads no rows written after FORMAT in an INSERT; use INSERT … "
      "VALUES or INSERT … SELECT");
}

Error Interrupted() { return ClientError("the statement was interrupted"); }

// A Data packet of an empty block: the end of a table's rows.
std::string EmptyBlock() {
  Writer w;
  w.VarUInt(2).String("");
  w.VarUInt(1).Fixed<uint8_t>(0).VarUInt(2).Fixed<int32_t>(-1).VarUInt(0);
  w.VarUInt(0).VarUInt(0);
  return w.data();
}

class ChRows;

class ChConn final : public sql::DriverConn {
 public:
  ChConn(std::shared_ptr<const Options> options, std::unique_ptr<net::Stream> stream)
      : options_(std::move(options)),
        stream_(std::move(stream)),
        packets_([this](std::string& buf) { return Fill(buf); }) {}

  Status Handshake(Clock::time_point deadline) {
    login_deadline_ = deadline;
    logging_in_ = true;
    Writer w;
    w.VarUInt(client_packet::kHello)
        .String(kClientName)
        .VarUInt(kVersionMajor)
        .VarUInt(kVersionMinor)
        .VarUInt(kClientRevision)
        .String(options_->database)
        // No user name: the server's default user, as the server's own client sends it.
        .String(options_->user.empty() ? "default" : options_->user)
        .String(options_->password);
    TRY(Send(w.data()));
    server_ = TRY(packets_.Hello());
    logging_in_ = false;
    if (!options_->database.empty()) home_ = current_ = options_->database;
    return {};
  }

  const ServerInfo& server() const { return server_; }

  Result<std::unique_ptr<sql::DriverRows>> Query(std::string_view sql,
                                                 std::span<const Value> args) override {
    return Run(sql, args, read_only_);
  }
  // The program's own fixed statements, which only read: a switch back travels with them.
  Result<std::unique_ptr<sql::DriverRows>> QueryPrepared(std::string_view sql,
                                                         std::span<const Value> args) override {
    return Run(sql, args, true);
  }
  Result<int64_t> Exec(std::string_view sql, std::span<const Value> args) override;
  // The frame's switch (USE) goes ahead of the query in the same flight, and its count inside the
  // query; its other steps run one by one.
  Result<std::unique_ptr<sql::DriverRows>> FramedQuery(sql::Frame& frame, std::string_view sql,
                                                       std::span<const Value> args) override;

  Status Begin(const sql::TxOptions&) override {
    return Fail(ClientError("clickhouse: transactions are not supported"));
  }
  Status Commit() override {
    return Fail(ClientError("clickhouse: transactions are not supported"));
  }
  Status Rollback() override { return {}; }
  // A read's switch is undone with the next user's first statement, in its flight.
  Status Reset() override {
    read_only_ = false;
    if (broken_ || in_flight_) return Fail(ClientError("clickhouse: the connection is broken"));
    want_.reset();
    if (current_ != home_) want_ = home_;
    return {};
  }
  bool Broken() const override { return broken_; }
  // The server sends nothing between statements: anything to read, or the socket's end, means it
  // closed the connection (a restart, an idle time-out).
  bool Ended() const override { return broken_ || stream_->Stale(); }
  // Statements carry readonly = 2 as a setting of their Query packet: they read, and may change
  // settings of their own (a SETTINGS clause), but not readonly itself.
  Status SetReadOnly(bool on) override {
    read_only_ = on;
    return {};
  }

  Status Ping() override {
    TRY(Usable());
    Writer w;
    w.VarUInt(client_packet::kPing);
    if (auto st = Send(w.data()); !st) return Lost(st.error());
    std::vector<std::vector<Value>> none;
    for (;;) {
      auto packet = packets_.Next(none, false);
      if (!packet) return Lost(packet.error());
      if (packet->kind == server_packet::kPong) return {};
      if (packet->kind != server_packet::kProgress) {
        return Lost(
            ClientError(fmt::format("clickhouse: unexpected packet {} for a ping", packet->kind)));
      }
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
      (void)Lost(ClientError("clickhouse: the connection to the server was lost"));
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
    if (failed_) {
      return Fail(
          sql::NotSent(ClientError("clickhouse: the connection was closed after an error")));
    }
    if (broken_) {
      return Fail(sql::NotSent(ClientError("clickhouse: the connection to the server was lost")));
    }
    if (in_flight_) return Fail(ClientError("clickhouse: a statement is still running"));
    return {};
  }

  // The exchange is out of step (a read or write failed, an answer made no sense): the server
  // is asked to stop the statement, and the connection is never used again.
  std::unexpected<Error> Lost(Error err) {
    if (in_flight_ && !cancel_sent_ && !broken_) (void)SendCancel();
    broken_ = true;
    in_flight_ = false;
    return std::unexpected(std::move(err));
  }

  // Binds and sends a statement, the switch it waits for ahead of it in its flight when
  // switch_ahead (a read: when a switch fails, the server still runs the statement after it).
  Result<std::unique_ptr<sql::DriverRows>> Run(std::string_view sql, std::span<const Value> args,
                                               bool switch_ahead);
  // Sends a statement and reads its answer up to its first block of rows; the database the
  // statement needs is switched to first, in the same flight when switch_ahead, else in an
  // exchange of its own.
  Result<std::unique_ptr<sql::DriverRows>> Send(const std::string& text, bool insert,
                                                bool switch_ahead);
  // The Query packet of text, and the empty block that ends its (absent) external tables; a
  // statement of the client's own carries no query id of the caller's.
  std::string QueryPacket(const std::string& text, bool read_only, bool own = false) const;
  // The database statements run in when the connection was opened without one.
  Status LearnHome();
  // The query's rows of "SELECT (step), * FROM (query)", the step's value given to it first; a
  // query without rows gives none, and the step then runs on its own.
  Result<std::unique_ptr<sql::DriverRows>> StepInside(std::unique_ptr<sql::DriverRows> rows,
                                                      const sql::FrameStep& step);

  Clock::time_point Deadline() const {
    if (logging_in_) return login_deadline_;
    if (cancel_sent_) return cancel_deadline_;
    return Clock::now() + options_->read_timeout;
  }

  Status Send(std::string_view data) {
    for (;;) {
      auto st = stream_->Write(data, Deadline());
      if (st || !st.error().Is(net::kWoken)) return st;
      // A wake-up while writing: the cancel is sent once the query is out.
    }
  }

  Status Fill(std::string& buf) {
    size_t old = buf.size();
    buf.resize(old + 65536);
    for (;;) {
      auto n = stream_->Read(buf.data() + old, 65536, Deadline());
      if (n) {
        buf.resize(old + *n);
        return {};
      }
      if (!n.error().Is(net::kWoken)) {
        buf.resize(old);
        return Fail(n.error());
      }
      if (!in_flight_) {
        // Woken while logging in or pinging: the caller's context ended.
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
    cancel_deadline_ = Clock::now() + std::min<milliseconds>(kCancelDrain, options_->read_timeout);
    Writer w;
    w.VarUInt(client_packet::kCancel);
    return Send(w.data());
  }

  std::shared_ptr<const Options> options_;
  std::unique_ptr<net::Stream> stream_;
  PacketReader packets_;
  ServerInfo server_;
  Clock::time_point login_deadline_{};
  Clock::time_point cancel_deadline_{};
  std::atomic<bool> interrupted_{false};
  bool logging_in_ = false;
  bool in_flight_ = false;
  bool cancel_sent_ = false;
  bool broken_ = false;
  bool failed_ = false;  // broken by the server's exception
  bool read_only_ = false;
  std::optional<std::string> home_;     // the database statements run in unless a read switched
  std::optional<std::string> current_;  // the connection's database now, when known
  std::optional<std::string> want_;     // the database the next statement must run in
  bool awaiting_data_ = false;          // an INSERT is running
  bool blocks_requested_ = false;       // and the server asked for its rows as blocks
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

// The rows of "SELECT (step), * FROM (query)" as the query's: the first column, the step's one
// value, is left out.
class StepInsideRows final : public sql::DriverRows {
 public:
  explicit StepInsideRows(std::unique_ptr<sql::DriverRows> rows) : rows_(std::move(rows)) {
    const auto& all = rows_->Columns();
    if (!all.empty()) columns_.assign(all.begin() + 1, all.end());
    row_.resize(all.size());
  }
  const std::vector<sql::Column>& Columns() const override { return columns_; }

  // Reads the first row ahead: false at once when the query has none.
  Result<bool> ReadFirst() {
    if (!TRY(rows_->Next(row_))) return false;
    held_ = true;
    return true;
  }
  std::span<const Value> StepRow() const { return std::span<const Value>(row_).first(1); }

  Result<bool> Next(std::span<Value> row) override {
    if (!held_ && !TRY(rows_->Next(row_))) return false;
    held_ = false;
    for (size_t c = 0; c < row.size() && c + 1 < row_.size(); ++c) std::swap(row[c], row_[c + 1]);
    return true;
  }

 private:
  std::unique_ptr<sql::DriverRows> rows_;
  std::vector<sql::Column> columns_;
  std::vector<Value> row_;
  bool held_ = false;
};

Result<bool> ChConn::NextBlock(std::vector<sql::Column>* header,
                               std::vector<std::vector<Value>>& columns, size_t& rows) {
  if (!in_flight_) return false;
  for (;;) {
    auto packet = packets_.Next(columns, !cancel_sent_);
    if (!packet) return Lost(packet.error());
    switch (packet->kind) {
      case server_packet::kData:
        if (awaiting_data_ && !packet->header.empty()) {
          // The INSERT's structure: the server waits for blocks of rows instead of reading the
          // statement's own. An empty block ends the statement with nothing written. (An
          // INSERT … SELECT answers with a block of no columns instead, and reads nothing.)
          awaiting_data_ = false;
          blocks_requested_ = true;
          insert_columns_ = std::move(packet->header);
          if (auto st = Send(EmptyBlock()); !st) return Lost(st.error());
          continue;
        }
        if (header && header->empty()) *header = std::move(packet->header);
        if (cancel_sent_) continue;
        rows = packet->rows;
        if (header || rows > 0) return true;
        continue;
      case server_packet::kException:
        // The statement has ended, but the server may not have read all that was sent for it
        // (one it cannot parse fails before the closing empty block is read, which the server
        // would then take for the next request): the connection is not used again.
        in_flight_ = false;
        broken_ = failed_ = true;
        if (interrupted_.load()) return Fail(Interrupted());
        return Fail(std::move(*packet->exception));
      case server_packet::kEndOfStream:
        in_flight_ = false;
        if (cancel_sent_ || interrupted_.load()) return Fail(Interrupted());
        return false;
      case server_packet::kPong:
        return Lost(ClientError("clickhouse: unexpected packet Pong in a statement's answer"));
      default:
        continue;
    }
  }
}

Result<std::unique_ptr<sql::DriverRows>> ChConn::Run(std::string_view sql,
                                                     std::span<const Value> args,
                                                     bool switch_ahead) {
  TRY(Usable());
  if (interrupted_.load()) return Fail(Interrupted());
  std::string text = TRY(Bind(sql, args));
  // A switch of the statement's own replaces one the connection owes.
  auto use = UseTarget(text);
  if (use) want_.reset();
  auto rows = TRY(Send(text, IsInsert(text), switch_ahead));
  if (use) current_ = std::move(use);
  if (blocks_requested_) {
    // This server reads no rows from the statement: the same rows go in by INSERT … SELECT,
    // cast to the types of the columns that the server asked for.
    std::vector<std::string> types;
    for (const auto& c : insert_columns_) types.push_back(c.type);
    auto rewritten = ValuesAsSelect(text, types);
    if (!rewritten) return Fail(InlineRowsUnsupported());
    return Send(*rewritten, false, false);
  }
  return rows;
}

std::string ChConn::QueryPacket(const std::string& text, bool read_only, bool own) const {
  const uint64_t revision = packets_.revision();
  Writer w;
  w.VarUInt(client_packet::kQuery).String(own ? std::string() : CurrentQueryId());
  if (revision >= kWithClientInfo) {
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
    if (revision >= kWithQuotaKey) w.String("");
    if (revision >= kWithVersionPatch) w.VarUInt(kVersionPatch);
  }
  // Settings in the binary form of revisions before settings as strings; an empty name ends them.
  if (read_only) w.String("readonly").VarUInt(2);
  w.String("");
  w.VarUInt(2);  // run to completion
  w.VarUInt(0);  // no compression
  w.String(text);
  return w.data() + EmptyBlock();
}

Result<std::unique_ptr<sql::DriverRows>> ChConn::Send(const std::string& text, bool insert,
                                                      bool switch_ahead) {
  std::string packets;
  std::optional<std::string> switching;
  if (want_ && want_ != current_) {
    std::string target = *std::exchange(want_, std::nullopt);
    if (switch_ahead) {
      // A statement with no result stream: the server reads the next packet only once it has
      // answered it, so nothing waits for it on the wire.
      packets = QueryPacket(UseStatement(target), false, true);
      switching = std::move(target);
    } else {
      auto switched = TRY(Send(UseStatement(target), false, false));
      std::vector<Value> none(switched->Columns().size());
      while (TRY(switched->Next(none))) {
      }
      current_ = std::move(target);
    }
  }
  packets += QueryPacket(text, read_only_);
  in_flight_ = true;
  cancel_sent_ = false;
  awaiting_data_ = false;
  blocks_requested_ = false;
  // A statement whose packets could not all be written never runs on the server.
  if (auto st = Send(std::string_view(packets)); !st) return Lost(sql::NotSent(st.error()));
  std::vector<sql::Column> header;
  std::vector<std::vector<Value>> first;
  size_t rows = 0;
  if (switching) {
    // The switch's answer comes first. When it fails the statement after it still runs, in the
    // database before: its answer is never read, and the connection is not used again.
    for (;;) {
      auto more = NextBlock(nullptr, first, rows);
      if (!more) {
        broken_ = true;
        return Fail(more.error());
      }
      if (!*more) break;
    }
    current_ = std::move(switching);
    in_flight_ = true;
  }
  awaiting_data_ = insert;
  bool more = TRY(NextBlock(&header, first, rows));
  if (!more && header.empty()) return std::unique_ptr<sql::DriverRows>(std::make_unique<NoRows>());
  auto out = std::make_unique<ChRows>(this, std::move(header), std::move(first), rows);
  return std::unique_ptr<sql::DriverRows>(std::move(out));
}

Status ChConn::LearnHome() {
  auto rows = TRY(Send("SELECT currentDatabase()", false, false));
  std::vector<Value> row(rows->Columns().size());
  std::optional<std::string> name;
  while (TRY(rows->Next(row))) {
    if (!name && !row.empty() && row[0].kind() == Value::Kind::kText) name = row[0].AsString();
  }
  if (!name) return Fail(ClientError("clickhouse: the server named no current database"));
  home_ = current_ = *name;
  return {};
}

Result<std::unique_ptr<sql::DriverRows>> ChConn::StepInside(std::unique_ptr<sql::DriverRows> rows,
                                                            const sql::FrameStep& step) {
  auto inside = std::make_unique<StepInsideRows>(std::move(rows));
  if (TRY(inside->ReadFirst())) {
    if (step.rows) TRY(step.rows(inside->StepRow()));
  } else {
    // The query's answer has ended: the connection is free for the step.
    TRY(sql::RunFrameStep(*this, step));
  }
  return std::unique_ptr<sql::DriverRows>(std::move(inside));
}

Result<std::unique_ptr<sql::DriverRows>> ChConn::FramedQuery(sql::Frame& frame,
                                                             std::string_view sql,
                                                             std::span<const Value> args) {
  TRY(Usable());
  if (frame.read_only) read_only_ = true;
  const size_t steps = frame.before.size();
  for (size_t i = 0; i < steps; ++i) {
    const sql::FrameStep& step = frame.before[i];
    if (auto target = UseTarget(step.sql); target && step.args.empty()) {
      // Switched back before the next user's statement: what to come back to is known first.
      if (!home_) TRY(LearnHome());
      want_ = std::move(*target);
      continue;
    }
    if (step.one_row && i + 1 == steps) {
      // SELECT (count), * FROM (page): the count's one value and the page in one exchange.
      TRY(Usable());
      if (interrupted_.load()) return Fail(Interrupted());
      std::string count = TRY(Bind(step.sql, step.args));
      std::string page = TRY(Bind(sql, args));
      auto rows = TRY(Send("SELECT (" + count + "), * FROM (" + page + ")", false, true));
      return StepInside(std::move(rows), step);
    }
    TRY(sql::RunFrameStep(*this, step));
  }
  return Run(sql, args, true);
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
