#include "internal/platform/sql/mysql.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
// After mysql.h, which they build on: the TLS handle of a connection, declared only for builds
// with TLS and in the byte type of the library's own build.
typedef unsigned char uchar;
#define HAVE_TLS
// clang-format off
#include <ma_pvio.h>
// clang-format on
#undef HAVE_TLS
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/platform/net/stream.h"
#include "internal/platform/sql/tls.h"

namespace tessary::platform::sql {

namespace {

using namespace std::chrono;

constexpr const char* kErrorType = "mysql.Error";
constexpr unsigned kBinaryCharset = 63;
// Rows an abandoned result may still hold before the server is asked to stop sending them.
constexpr int kDrainBeforeKill = 1000;

Error ClientError(std::string message) { return Error(std::move(message), kErrorType); }

// "Error 1146 (42S02): Table 't.x' doesn't exist" for the server's errors; the client's own
// (connection lost, time-outs) as their text.
Error MysqlError(unsigned number, const char* sqlstate, const char* message) {
  std::string text = message && *message ? message : "unknown MySQL error";
  std::string state = sqlstate ? sqlstate : "";
  bool server = number > 0 && (number < CR_MIN_ERROR || number > CR_MAX_ERROR);
  Error err = ClientError(server ? fmt::format("Error {} ({}): {}", number, state, text) : text);
  ErrorCodes codes;
  codes.number = number;
  if (!state.empty() && state != "00000" && state != "HY000") codes.sqlstate = state;
  err.SetCodes(std::move(codes));
  return err;
}

Error ConnError(MYSQL* m) { return MysqlError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }

// A statement's error. The library leaves what ends a result while its rows are read (the
// server's error after the first rows, a lost connection) on the connection m, not on the
// statement.
Error StmtError(MYSQL_STMT* s, MYSQL* m) {
  if (mysql_stmt_errno(s) == 0 && mysql_errno(m) != 0) return ConnError(m);
  return MysqlError(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

// Errors after which the connection cannot be used again.
bool IsConnectionLoss(unsigned number) {
  switch (number) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_SSL_CONNECTION_ERROR:
    case CR_UNKNOWN_ERROR:
    // The server's word that it is closing this connection: killed, timed out, shutting down.
    case 1053:  // ER_SERVER_SHUTDOWN
    case 1927:  // ER_CONNECTION_KILLED
    case 4031:  // ER_CLIENT_INTERACTION_TIMEOUT
      return true;
    default:
      return false;
  }
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Checks the peer of an encrypted connection: the chain as OpenSSL verified it during the
// handshake, then the certificate's name against name.
Status CheckPeer(MYSQL* m, const std::string& name) {
  MARIADB_PVIO* pvio = m->net.pvio;
  SSL* ssl = pvio && pvio->ctls ? static_cast<SSL*>(pvio->ctls->ssl) : nullptr;
  if (!ssl) return Fail(ClientError("TLS peer certificate unavailable"));
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return Fail(ClientError("x509: the server sent no certificate"));
  long verified = SSL_get_verify_result(ssl);
  int matched = IsIpAddress(name) ? X509_check_ip_asc(cert, name.c_str(), 0)
                                  : X509_check_host(cert, name.data(), name.size(), 0, nullptr);
  X509_free(cert);
  if (verified != X509_V_OK) {
    return Fail(ClientError(fmt::format("x509: certificate verify failed: {}",
                                        X509_verify_cert_error_string(verified))));
  }
  if (matched != 1) {
    return Fail(ClientError(fmt::format("x509: certificate is not valid for {}", name)));
  }
  return {};
}

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;

// Stack of the library's connect coroutine: the TLS handshake runs on it.
constexpr size_t kConnectStack = 256 * 1024;

enum class Dialled { kConnected, kFailed, kCut };

// The library's non-blocking connect, waited for here with the socket polled together with a
// wake that the end of ctx rings: an open in flight is cut at once when its caller goes away.
// kFailed leaves the library's error in m.
Dialled ConnectCut(MYSQL* m, const MysqlOptions& o, const Context& ctx, milliseconds timeout) {
  MYSQL* ret = nullptr;
  int status = mysql_real_connect_start(&ret, m, o.host.c_str(), o.user.c_str(), o.password.c_str(),
                                        o.database.empty() ? nullptr : o.database.c_str(),
                                        static_cast<unsigned>(o.port), nullptr,
                                        CLIENT_FOUND_ROWS | CLIENT_MULTI_RESULTS);
  if (status == 0) return ret ? Dialled::kConnected : Dialled::kFailed;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  CancelRegistration woken;
  if (wake >= 0) {
    woken = ctx.OnCancel([wake] {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
  }
  const auto deadline = steady_clock::now() + timeout;
  bool cut = false;
  while (status != 0) {
    int ready = 0;
    if (!cut) {
      auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      if (status & MYSQL_WAIT_TIMEOUT) {
        left = std::min<int64_t>(left, mysql_get_timeout_value_ms(m));
      }
      pollfd fds[2] = {{.fd = mysql_get_socket(m),
                        .events = static_cast<short>(((status & MYSQL_WAIT_READ) ? POLLIN : 0) |
                                                     ((status & MYSQL_WAIT_WRITE) ? POLLOUT : 0) |
                                                     ((status & MYSQL_WAIT_EXCEPT) ? POLLPRI : 0)),
                        .revents = 0},
                       {.fd = wake, .events = POLLIN, .revents = 0}};
      int rc = ::poll(fds, wake >= 0 ? 2 : 1, static_cast<int>(std::max<int64_t>(0, left)));
      if (rc < 0 && errno == EINTR) continue;
      cut = fds[1].revents != 0 || ctx.Done();
      if (rc > 0 && !cut) {
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) ready |= MYSQL_WAIT_READ;
        if (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) ready |= MYSQL_WAIT_WRITE;
        if (fds[0].revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
      }
      // Nothing came in time (ours or the library's): the library ends the wait as a time-out.
      if (ready == 0 && !cut) ready = MYSQL_WAIT_TIMEOUT;
    }
    if (cut) {
      // The library ends an attempt whose socket is shut down and whose wait timed out.
      mariadb_cancel(m);
      ready = MYSQL_WAIT_TIMEOUT;
    }
    status = mysql_real_connect_cont(&ret, m, ready);
  }
  woken.Release();
  if (wake >= 0) ::close(wake);
  if (cut) return Dialled::kCut;
  return ret ? Dialled::kConnected : Dialled::kFailed;
}

// Dials and logs in with the options; connecting ends after timeout, or as soon as ctx ends.
Result<MysqlPtr> Connect(const MysqlOptions& o, milliseconds timeout,
                         const Context& ctx = Context::Background()) {
  InitLibrary();
  MysqlPtr m(mysql_init(nullptr));
  if (!m) return Fail(ClientError("out of memory"));
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  unsigned connect_secs =
      static_cast<unsigned>(std::max<int64_t>(1, (timeout.count() + 999) / 1000));
  unsigned read_secs = static_cast<unsigned>(std::max<int64_t>(1, o.read_timeout.count()));
  unsigned local_infile = 0;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect_secs);
  mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &read_secs);
  mysql_optionsv(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &read_secs);
  mysql_optionsv(m.get(), MYSQL_OPT_LOCAL_INFILE, &local_infile);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");

  bool tls = o.sslmode == "require" || o.sslmode == "verify-full";
  bool verify = o.sslmode == "verify-full";
  const std::string& name = o.server_name.empty() ? o.host : o.server_name;
  std::string roots;
  if (tls) {
    my_bool enforce = 1;
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_ENFORCE, &enforce);
    mysql_optionsv(m.get(), MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
    // The library checks chain and name before it logs in, but only against the dialled host;
    // when the name differs (a tunnel), the check below after the handshake is the only one.
    my_bool library_check = verify && name == o.host;
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &library_check);
    if (verify) {
      roots = o.ssl_ca.empty() ? SystemRootCerts() : o.ssl_ca;
      mysql_optionsv(m.get(), MYSQL_OPT_SSL_CA, roots.c_str());
    }
  }
  size_t stack = kConnectStack;
  mysql_optionsv(m.get(), MYSQL_OPT_NONBLOCK, &stack);
  switch (ConnectCut(m.get(), o, ctx, timeout)) {
    case Dialled::kCut:
      return Fail(ctx.Err().value_or(kCanceled));
    case Dialled::kFailed:
      return Fail(ConnError(m.get()));
    case Dialled::kConnected:
      break;
  }
  if (tls) {
    // The library's enforcement lets a server without TLS through when checks are off.
    const char* cipher = mysql_get_ssl_cipher(m.get());
    if (!cipher || !*cipher) {
      return Fail(ClientError(fmt::format(
          "the server at {}:{} did not start TLS; ssl \"{}\" refuses a plain connection", o.host,
          o.port, o.sslmode)));
    }
    if (verify) TRY(CheckPeer(m.get(), name));
  }
  return m;
}

// ---- values

enum class Conv : uint8_t {
  kNull,
  kInt,
  kUint,
  kFloat32,
  kFloat64,
  kDecimal,
  kBit,
  kDate,  // DATE, DATETIME, TIMESTAMP
  kTime,  // TIME (a duration)
  kText,
  kBytes,
};

struct ColumnConv {
  Conv conv = Conv::kText;
  uint8_t bits = 64;
  uint8_t decimals = 0;  // fraction digits of times, as the server prints them
  bool date_only = false;
};

ColumnConv ConvOfType(const MYSQL_FIELD& f) {
  bool is_unsigned = f.flags & UNSIGNED_FLAG;
  auto integer = [&](uint8_t bits) {
    return ColumnConv{is_unsigned ? Conv::kUint : Conv::kInt, bits};
  };
  switch (f.type) {
    case MYSQL_TYPE_NULL:
      return {Conv::kNull};
    case MYSQL_TYPE_TINY:
      return integer(8);
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_YEAR:
      return integer(16);
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
      return integer(32);
    case MYSQL_TYPE_LONGLONG:
      return integer(64);
    case MYSQL_TYPE_FLOAT:
      return {Conv::kFloat32};
    case MYSQL_TYPE_DOUBLE:
      return {Conv::kFloat64};
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return {Conv::kDecimal};
    case MYSQL_TYPE_BIT:
      return {Conv::kBit};
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return {Conv::kDate};
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
      return {Conv::kTime};
    case MYSQL_TYPE_GEOMETRY:
      return {Conv::kBytes};
    case MYSQL_TYPE_JSON:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
      return {Conv::kText};
    default:
      return {f.charsetnr == kBinaryCharset ? Conv::kBytes : Conv::kText};
  }
}

ColumnConv ConvOf(const MYSQL_FIELD& f) {
  ColumnConv c = ConvOfType(f);
  c.decimals = static_cast<uint8_t>(std::min(f.decimals, 6u));
  c.date_only = f.type == MYSQL_TYPE_DATE || f.type == MYSQL_TYPE_NEWDATE;
  return c;
}

// The type name as the server's clients commonly print it ("INT", "UNSIGNED BIGINT", "VARCHAR",
// "BLOB").
std::string TypeName(const MYSQL_FIELD& f) {
  bool binary = f.charsetnr == kBinaryCharset;
  std::string_view name;
  switch (f.type) {
    case MYSQL_TYPE_TINY:
      name = "TINYINT";
      break;
    case MYSQL_TYPE_SHORT:
      name = "SMALLINT";
      break;
    case MYSQL_TYPE_INT24:
      name = "MEDIUMINT";
      break;
    case MYSQL_TYPE_LONG:
      name = "INT";
      break;
    case MYSQL_TYPE_LONGLONG:
      name = "BIGINT";
      break;
    case MYSQL_TYPE_YEAR:
      return "YEAR";
    case MYSQL_TYPE_FLOAT:
      return "FLOAT";
    case MYSQL_TYPE_DOUBLE:
      return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return "DECIMAL";
    case MYSQL_TYPE_BIT:
      return "BIT";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return "DATE";
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
      return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return "TIMESTAMP";
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
      return "TIME";
    case MYSQL_TYPE_JSON:
      return "JSON";
    case MYSQL_TYPE_ENUM:
      return "ENUM";
    case MYSQL_TYPE_SET:
      return "SET";
    case MYSQL_TYPE_GEOMETRY:
      return "GEOMETRY";
    case MYSQL_TYPE_NULL:
      return "NULL";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
      return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING:
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return binary ? "BINARY" : "CHAR";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return binary ? "BLOB" : "TEXT";
    default:
      return "";
  }
  if (f.flags & UNSIGNED_FLAG) return fmt::format("UNSIGNED {}", name);
  return std::string(name);
}

template <typename T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

uint64_t BitsOf(std::string_view bytes) {
  uint64_t v = 0;
  for (unsigned char c : bytes) v = v << 8 | c;
  return v;
}

// A calendar wall clock read as UTC, or nullopt for zero and partial dates.
std::optional<ZonedTime> WallClock(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi,
                                   unsigned s, unsigned long micros) {
  if (y == 0 || micros > 999999) return std::nullopt;
  return FromCivil({.year = y,
                    .month = static_cast<int>(mo),
                    .day = static_cast<int>(d),
                    .hour = static_cast<int>(h),
                    .minute = static_cast<int>(mi),
                    .second = static_cast<int>(s),
                    .nanos = static_cast<int32_t>(micros * 1000)});
}

unsigned Digits(std::string_view s, size_t at, size_t n, bool& ok) {
  unsigned v = 0;
  if (at + n > s.size()) {
    ok = false;
    return 0;
  }
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') ok = false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return v;
}

// "2024-01-31", "2024-01-31 12:30:00" or "2024-01-31 12:30:00.123456".
std::optional<ZonedTime> ParseDateText(std::string_view s) {
  bool ok = s.size() >= 10 && s[4] == '-' && s[7] == '-';
  unsigned y = Digits(s, 0, 4, ok), mo = Digits(s, 5, 2, ok), d = Digits(s, 8, 2, ok);
  unsigned h = 0, mi = 0, sec = 0;
  unsigned long micros = 0;
  if (s.size() > 10) {
    ok = ok && s.size() >= 19 && s[10] == ' ' && s[13] == ':' && s[16] == ':';
    h = Digits(s, 11, 2, ok), mi = Digits(s, 14, 2, ok), sec = Digits(s, 17, 2, ok);
    if (ok && s.size() > 19) {
      size_t n = s.size() - 20;
      ok = s[19] == '.' && n >= 1 && n <= 6;
      micros = Digits(s, 20, n, ok);
      for (size_t i = n; i < 6; ++i) micros *= 10;
    }
  }
  if (!ok) return std::nullopt;
  return WallClock(y, mo, d, h, mi, sec, micros);
}

// One value of the text protocol.
void ReadText(const ColumnConv& c, std::string_view text, Value& out) {
  switch (c.conv) {
    case Conv::kNull:
      out = Value();
      return;
    case Conv::kInt:
      if (auto v = ParseNumber<int64_t>(text)) {
        out = Value::Int(*v, c.bits);
        return;
      }
      break;
    case Conv::kUint:
      if (auto v = ParseNumber<uint64_t>(text)) {
        out = Value::Uint(*v, c.bits);
        return;
      }
      break;
    case Conv::kFloat32:
      if (auto v = ParseNumber<float>(text)) {
        out = Value::Float32(*v);
        return;
      }
      break;
    case Conv::kFloat64:
      if (auto v = ParseNumber<double>(text)) {
        out = Value::Float64(*v);
        return;
      }
      break;
    case Conv::kDecimal:
      out.AssignString(Value::Kind::kNumberText, text);
      return;
    case Conv::kBit:
      out = Value::Uint(BitsOf(text), 64);
      return;
    case Conv::kDate:
      if (auto t = ParseDateText(text)) {
        out = Value::Time(*t);
        return;
      }
      break;
    case Conv::kBytes:
      out.AssignString(Value::Kind::kBytes, text);
      return;
    case Conv::kTime:
    case Conv::kText:
      break;
  }
  out.AssignString(Value::Kind::kText, text);
}

// A clock as the server prints it: "12:30:00", with the column's fraction digits ("12:30:00.50").
std::string ClockText(unsigned h, unsigned mi, unsigned s, unsigned long micros, int decimals) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", h, mi, s);
  if (decimals > 0) out += "." + fmt::format("{:06}", micros).substr(0, decimals);
  return out;
}

void ReadTimeStruct(const ColumnConv& c, const MYSQL_TIME& t, Value& out) {
  if (c.conv == Conv::kTime) {
    unsigned hours_total = t.day * 24 + t.hour;
    out = Value::Text((t.neg ? "-" : "") +
                      ClockText(hours_total, t.minute, t.second, t.second_part, c.decimals));
    return;
  }
  if (auto z = WallClock(t.year, t.month, t.day, t.hour, t.minute, t.second, t.second_part)) {
    out = Value::Time(*z);
    return;
  }
  std::string date = fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
  if (!c.date_only) {
    date += " " + ClockText(t.hour, t.minute, t.second, t.second_part, c.decimals);
  }
  out = Value::Text(std::move(date));
}

// ---- bound values

struct Params {
  std::vector<MYSQL_BIND> binds;
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  std::vector<float> floats;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;
};

Status BindParams(std::span<const Value> args, Params& p) {
  size_t n = args.size();
  p.binds.assign(n, MYSQL_BIND{});
  p.ints.assign(n, 0);
  p.doubles.assign(n, 0);
  p.floats.assign(n, 0);
  p.times.assign(n, MYSQL_TIME{});
  p.lengths.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const Value& v = args[i];
    MYSQL_BIND& b = p.binds[i];
    auto text = [&](enum_field_types type) {
      const std::string& s = v.AsString();
      b.buffer_type = type;
      b.buffer = const_cast<char*>(s.data());
      b.buffer_length = static_cast<unsigned long>(s.size());
      p.lengths[i] = b.buffer_length;
      b.length = &p.lengths[i];
    };
    switch (v.kind()) {
      case Value::Kind::kNull:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Value::Kind::kBool:
        p.ints[i] = v.AsBool() ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &p.ints[i];
        break;
      case Value::Kind::kInt:
        p.ints[i] = v.AsInt();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &p.ints[i];
        break;
      case Value::Kind::kUint:
        p.ints[i] = static_cast<int64_t>(v.AsUint());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &p.ints[i];
        b.is_unsigned = 1;
        break;
      case Value::Kind::kFloat32:
        p.floats[i] = v.AsFloat32();
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &p.floats[i];
        break;
      case Value::Kind::kFloat64:
        p.doubles[i] = v.AsFloat64();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &p.doubles[i];
        break;
      case Value::Kind::kNumberText: {
        // Exact as a DECIMAL; an exponent form is left to the server's own reading.
        bool exponent = v.AsString().find_first_of("eE") != std::string::npos;
        text(exponent ? MYSQL_TYPE_STRING : MYSQL_TYPE_NEWDECIMAL);
        break;
      }
      case Value::Kind::kText:
      case Value::Kind::kRendered:
        text(MYSQL_TYPE_STRING);
        break;
      case Value::Kind::kBytes:
        text(MYSQL_TYPE_BLOB);
        break;
      case Value::Kind::kTime: {
        const ZonedTime& z = v.AsTime();
        if (!InTextRange(z)) {
          return Fail(
              Errorf("bound value {}: {} is outside the years 1 to 9999", i + 1, FormatRFC3339(z)));
        }
        const CivilTime c = LocalCivil(z);
        MYSQL_TIME& t = p.times[i];
        t.year = static_cast<unsigned>(c.year);
        t.month = static_cast<unsigned>(c.month);
        t.day = static_cast<unsigned>(c.day);
        t.hour = static_cast<unsigned>(c.hour);
        t.minute = static_cast<unsigned>(c.minute);
        t.second = static_cast<unsigned>(c.second);
        t.second_part = static_cast<unsigned long>(c.nanos / 1000);
        t.time_type = MYSQL_TIMESTAMP_DATETIME;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &t;
        break;
      }
      case Value::Kind::kList:
      case Value::Kind::kMap:
        return Fail(Errorf("bound value {}: a list or map cannot be bound", i + 1));
    }
  }
  return {};
}

class MyConn;

// Rows of the text protocol (mysql_use_result).
class TextRows final : public DriverRows {
 public:
  TextRows(MyConn* conn, MYSQL_RES* res);
  ~TextRows() override;
  const std::vector<Column>& Columns() const override { return columns_; }
  Result<bool> Next(std::span<Value> row) override;

 private:
  MyConn* conn_;
  MYSQL_RES* res_;
  std::vector<Column> columns_;
  std::vector<ColumnConv> convs_;
  bool done_ = false;
};

// Rows of a prepared statement, fetched one at a time into bound buffers.
class StmtRows final : public DriverRows {
 public:
  StmtRows(MyConn* conn, MYSQL_STMT* stmt, MYSQL_RES* meta);
  ~StmtRows() override;
  const std::vector<Column>& Columns() const override { return columns_; }
  Result<bool> Next(std::span<Value> row) override;

 private:
  struct Slot {
    ColumnConv conv;
    int64_t i = 0;
    double d = 0;
    float f = 0;
    MYSQL_TIME t{};
    std::string buf;    // bound: its address never changes while the statement is open
    std::string whole;  // a value longer than buf
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
  };

  MyConn* conn_;
  MYSQL_STMT* stmt_;
  std::vector<Column> columns_;
  std::vector<Slot> slots_;
  std::vector<MYSQL_BIND> binds_;
  bool done_ = false;
};

// A statement with no result set (or none left): no columns, no rows.
class NoRows final : public DriverRows {
 public:
  const std::vector<Column>& Columns() const override { return columns_; }
  Result<bool> Next(std::span<Value>) override { return false; }

 private:
  std::vector<Column> columns_;
};

std::vector<Column> ColumnsOf(MYSQL_RES* res, std::vector<ColumnConv>* convs) {
  unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  std::vector<Column> out(n);
  if (convs) convs->resize(n);
  for (unsigned i = 0; i < n; ++i) {
    out[i].name.assign(fields[i].name, fields[i].name_length);
    out[i].type = TypeName(fields[i]);
    out[i].nullable = !(fields[i].flags & NOT_NULL_FLAG);
    if (convs) (*convs)[i] = ConvOf(fields[i]);
  }
  return out;
}

class MyConn final : public DriverConn {
 public:
  MyConn(MysqlPtr m, std::shared_ptr<const MysqlOptions> options)
      : m_(std::move(m)), options_(std::move(options)), thread_id_(mysql_thread_id(m_.get())) {}

  Result<std::unique_ptr<DriverRows>> Query(std::string_view sql,
                                            std::span<const Value> args) override {
    TRY(StartCall());
    // Rows come through the binary protocol, which carries every value exact (the text protocol
    // prints FLOAT with 6 digits); what the server cannot prepare runs as text.
    auto stmt = Prepare(sql, args);
    if (!stmt && args.empty() && stmt.error().OwnCodes().number == ER_UNSUPPORTED_PS) {
      if (mysql_real_query(m_.get(), sql.data(), sql.size())) return EndWith(ConnError(m_.get()));
      MYSQL_RES* res = mysql_use_result(m_.get());
      if (!res) {
        if (mysql_field_count(m_.get()) != 0) return EndWith(ConnError(m_.get()));
        if (auto st = FinishResults(); !st) return EndWith(st.error());
        EndCall();
        return std::unique_ptr<DriverRows>(std::make_unique<NoRows>());
      }
      return std::unique_ptr<DriverRows>(std::make_unique<TextRows>(this, res));
    }
    if (!stmt) return EndWith(stmt.error());
    MYSQL_RES* meta = mysql_stmt_result_metadata(*stmt);
    if (!meta) {
      CloseStmt(*stmt);
      EndCall();
      return std::unique_ptr<DriverRows>(std::make_unique<NoRows>());
    }
    return std::unique_ptr<DriverRows>(std::make_unique<StmtRows>(this, *stmt, meta));
  }

  Result<int64_t> Exec(std::string_view sql, std::span<const Value> args) override {
    TRY(StartCall());
    int64_t affected = kAffectedUnknown;
    if (args.empty()) {
      if (mysql_real_query(m_.get(), sql.data(), sql.size())) return EndWith(ConnError(m_.get()));
      for (;;) {
        if (MYSQL_RES* res = mysql_use_result(m_.get())) {
          while (mysql_fetch_row(res)) {
          }
          std::optional<Error> err;
          if (mysql_errno(m_.get())) err = ConnError(m_.get());
          mysql_free_result(res);
          if (err) return EndWith(std::move(*err));
        } else if (mysql_field_count(m_.get()) != 0) {
          return EndWith(ConnError(m_.get()));
        } else {
          affected = static_cast<int64_t>(mysql_affected_rows(m_.get()));
        }
        int next = mysql_next_result(m_.get());
        if (next > 0) return EndWith(ConnError(m_.get()));
        if (next < 0) break;
      }
    } else {
      auto stmt = Prepare(sql, args);
      if (!stmt) return EndWith(stmt.error());
      if (mysql_stmt_field_count(*stmt) == 0) affected = mysql_stmt_affected_rows(*stmt);
      CloseStmt(*stmt);
    }
    // A killed SLEEP() ends without an error; the call still did not run to its end.
    if (Interrupted()) return EndWith(ClientError("the statement was interrupted"));
    EndCall();
    return affected;
  }

  Status Begin(const TxOptions& options) override {
    return Command(options.read_only ? "START TRANSACTION READ ONLY" : "START TRANSACTION");
  }
  Status Commit() override { return Command("COMMIT"); }
  Status Rollback() override {
    if (!(m_->server_status & SERVER_STATUS_IN_TRANS)) return {};
    return Command("ROLLBACK", false);
  }
  Result<bool> RollbackLeftOpen() override {
    if (!(m_->server_status & SERVER_STATUS_IN_TRANS)) return false;
    TRY(Command("ROLLBACK", false));
    return true;
  }
  Status Reset() override {
    if (broken_) return Fail(ClientError("the connection is broken"));
    return Rollback();
  }
  bool Broken() const override { return broken_; }
  // The server sends nothing between statements but its reason for closing (a killed
  // connection, a time-out) and the close itself.
  bool Ended() const override {
    return broken_ || net::IdleSocketEnded(mysql_get_socket(m_.get()));
  }
  // COM_RESET_CONNECTION: ends user variables, named locks, temporary tables, prepared
  // statements and an open transaction, and keeps the connection and its character set.
  Status ResetSession() override {
    TRY(StartCall());
    if (mysql_reset_connection(m_.get())) return EndWith(ConnError(m_.get()));
    EndCall();
    return {};
  }

  Status Ping() override {
    TRY(StartCall());
    if (mysql_ping(m_.get())) return EndWith(ConnError(m_.get()));
    EndCall();
    return {};
  }

  void Interrupt() override {
    std::lock_guard l(cancel_mu_);
    interrupted_.store(true, std::memory_order_relaxed);
    if (busy_ && !kill_sent_) SendKill();
  }
  void ClearInterrupt() override { interrupted_.store(false, std::memory_order_relaxed); }

  bool Interrupted() const { return interrupted_.load(std::memory_order_relaxed); }
  MYSQL* raw() const { return m_.get(); }

  // The error that ended a call; a lost connection marks this one broken. The library reports
  // "gone away" when sending failed, so the statement never reached the server.
  Error Failed(Error err) {
    if (auto n = err.OwnCodes().number; n && IsConnectionLoss(static_cast<unsigned>(*n))) {
      broken_ = true;
      if (*n == CR_SERVER_GONE_ERROR) return NotSent(err);
    }
    return err;
  }

  // Ends a call that is done with the server.
  void EndCall() {
    std::lock_guard l(cancel_mu_);
    busy_ = false;
  }

  // Reads the results of a multi-result statement (CALL) that follow the current one.
  Status FinishResults() {
    for (;;) {
      int next = mysql_next_result(m_.get());
      if (next > 0) return Fail(Failed(ConnError(m_.get())));
      if (next < 0) return {};
      if (MYSQL_RES* res = mysql_use_result(m_.get())) {
        while (mysql_fetch_row(res)) {
        }
        std::optional<Error> err;
        if (mysql_errno(m_.get())) err = ConnError(m_.get());
        mysql_free_result(res);
        if (err) return Fail(Failed(std::move(*err)));
      }
    }
  }

  // Stops reading a result whose rows are no longer wanted: a few are read and dropped; beyond
  // that the server is asked to stop the statement first. Rows still coming then mean that any
  // earlier kill reached the server before the statement did, so a new one is sent. A failure
  // leaves the connection broken.
  template <typename FetchOne>
  void Abandon(FetchOne fetch_one) {
    int left = kDrainBeforeKill;
    for (;;) {
      int r = fetch_one();
      if (r <= 0) break;  // done (0) or failed (<0): the statement is over either way
      if (--left == 0) {
        std::lock_guard l(cancel_mu_);
        SendKill();
      }
    }
  }

  void CloseStmt(MYSQL_STMT* stmt) {
    if (mysql_stmt_close(stmt)) broken_ = true;
  }

  void MarkBroken() { broken_ = true; }

 private:
  std::unexpected<Error> EndWith(Error err) {
    EndCall();
    return std::unexpected(Failed(std::move(err)));
  }

  Status StartCall(bool honour_interrupt = true) {
    std::lock_guard l(cancel_mu_);
    if (honour_interrupt && Interrupted()) {
      return Fail(ClientError("the statement was interrupted"));
    }
    if (broken_) return Fail(NotSent(ClientError("the connection to the server was lost")));
    busy_ = true;
    kill_sent_ = false;
    return {};
  }

  Status Command(const char* sql, bool honour_interrupt = true) {
    TRY(StartCall(honour_interrupt));
    if (mysql_real_query(m_.get(), sql, std::strlen(sql))) return EndWith(ConnError(m_.get()));
    EndCall();
    return {};
  }

  // Prepares and runs a statement with its values bound; the statement is closed on failure.
  Result<MYSQL_STMT*> Prepare(std::string_view sql, std::span<const Value> args) {
    MYSQL_STMT* stmt = mysql_stmt_init(m_.get());
    if (!stmt) return Fail(ConnError(m_.get()));
    auto fail = [&](Error err) {
      CloseStmt(stmt);
      return std::unexpected(std::move(err));
    };
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size())) return fail(StmtError(stmt, m_.get()));
    unsigned want = mysql_stmt_param_count(stmt);
    if (want != args.size()) {
      return fail(ClientError(
          fmt::format("the statement has {} markers but {} values were given", want, args.size())));
    }
    Params params;
    if (auto st = BindParams(args, params); !st) return fail(st.error());
    if (mysql_stmt_bind_param(stmt, params.binds.data())) return fail(StmtError(stmt, m_.get()));
    // A kill sent while the statement was being prepared stopped nothing: never start it then.
    if (Interrupted()) return fail(ClientError("the statement was interrupted"));
    if (mysql_stmt_execute(stmt)) return fail(StmtError(stmt, m_.get()));
    return stmt;
  }

  // Under cancel_mu_: asks the server, on a connection of its own, to stop this connection's
  // running statement. A failure to reach it leaves the statement to its own end.
  void SendKill() {
    kill_sent_ = true;
    auto side = Connect(*options_, std::min<milliseconds>(options_->connect_timeout, 5s));
    if (!side) return;
    std::string kill = fmt::format("KILL QUERY {}", thread_id_);
    (void)mysql_real_query(side->get(), kill.data(), kill.size());  // best effort
  }

  MysqlPtr m_;
  std::shared_ptr<const MysqlOptions> options_;
  unsigned long thread_id_;
  std::mutex cancel_mu_;
  bool busy_ = false;       // a statement is running or its rows are open (under cancel_mu_)
  bool kill_sent_ = false;  // for the running statement (under cancel_mu_)
  std::atomic<bool> interrupted_{false};
  bool broken_ = false;
};

// ---- TextRows

TextRows::TextRows(MyConn* conn, MYSQL_RES* res) : conn_(conn), res_(res) {
  columns_ = ColumnsOf(res, &convs_);
}

TextRows::~TextRows() {
  if (!done_) {
    conn_->Abandon([&] {
      if (mysql_fetch_row(res_)) return 1;
      return mysql_errno(conn_->raw()) ? -1 : 0;
    });
    mysql_free_result(res_);
    if (auto st = conn_->FinishResults(); !st) conn_->MarkBroken();
    conn_->EndCall();
    return;
  }
  mysql_free_result(res_);
}

Result<bool> TextRows::Next(std::span<Value> row) {
  if (done_) return false;
  if (conn_->Interrupted()) return Fail(ClientError("the statement was interrupted"));
  MYSQL_ROW r = mysql_fetch_row(res_);
  if (!r) {
    done_ = true;
    Error err = ConnError(conn_->raw());
    bool failed = mysql_errno(conn_->raw()) != 0;
    if (!failed) {
      auto st = conn_->FinishResults();
      if (!st) {
        failed = true;
        err = st.error();
      }
    }
    conn_->EndCall();
    if (failed) return Fail(conn_->Failed(std::move(err)));
    return false;
  }
  unsigned long* lengths = mysql_fetch_lengths(res_);
  for (size_t i = 0; i < convs_.size(); ++i) {
    if (!r[i]) {
      row[i] = Value();
    } else {
      ReadText(convs_[i], std::string_view(r[i], lengths[i]), row[i]);
    }
  }
  return true;
}

// ---- StmtRows

StmtRows::StmtRows(MyConn* conn, MYSQL_STMT* stmt, MYSQL_RES* meta) : conn_(conn), stmt_(stmt) {
  std::vector<ColumnConv> convs;
  columns_ = ColumnsOf(meta, &convs);
  mysql_free_result(meta);
  size_t n = columns_.size();
  slots_.resize(n);
  binds_.assign(n, MYSQL_BIND{});
  for (size_t i = 0; i < n; ++i) {
    Slot& s = slots_[i];
    MYSQL_BIND& b = binds_[i];
    s.conv = convs[i];
    b.is_null = &s.is_null;
    b.error = &s.error;
    b.length = &s.length;
    switch (s.conv.conv) {
      case Conv::kInt:
      case Conv::kUint:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &s.i;
        b.is_unsigned = s.conv.conv == Conv::kUint;
        break;
      case Conv::kFloat32:
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &s.f;
        break;
      case Conv::kFloat64:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &s.d;
        break;
      case Conv::kDate:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &s.t;
        break;
      case Conv::kTime:
        b.buffer_type = MYSQL_TYPE_TIME;
        b.buffer = &s.t;
        break;
      default:
        s.buf.resize(256);
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = s.buf.data();
        b.buffer_length = static_cast<unsigned long>(s.buf.size());
        break;
    }
  }
  if (n && mysql_stmt_bind_result(stmt_, binds_.data())) conn_->MarkBroken();
}

StmtRows::~StmtRows() {
  if (!done_) {
    conn_->Abandon([&] {
      int r = mysql_stmt_fetch(stmt_);
      if (r == 0 || r == MYSQL_DATA_TRUNCATED) return 1;
      return r == MYSQL_NO_DATA ? 0 : -1;
    });
    conn_->EndCall();
  }
  conn_->CloseStmt(stmt_);
}

Result<bool> StmtRows::Next(std::span<Value> row) {
  if (done_) return false;
  if (conn_->Interrupted()) return Fail(ClientError("the statement was interrupted"));
  int r = mysql_stmt_fetch(stmt_);
  if (r == MYSQL_NO_DATA || r == 1) {
    done_ = true;
    Error err = StmtError(stmt_, conn_->raw());
    while (r != 1 && mysql_stmt_more_results(stmt_)) {
      if (mysql_stmt_next_result(stmt_) > 0) {
        r = 1;
        err = StmtError(stmt_, conn_->raw());
      }
    }
    conn_->EndCall();
    if (r == 1) return Fail(conn_->Failed(std::move(err)));
    return false;
  }
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (s.is_null) {
      row[i] = Value();
      continue;
    }
    switch (s.conv.conv) {
      case Conv::kNull:
        row[i] = Value();
        break;
      case Conv::kInt:
        row[i] = Value::Int(s.i, s.conv.bits);
        break;
      case Conv::kUint:
        row[i] = Value::Uint(static_cast<uint64_t>(s.i), s.conv.bits);
        break;
      case Conv::kFloat32:
        row[i] = Value::Float32(s.f);
        break;
      case Conv::kFloat64:
        row[i] = Value::Float64(s.d);
        break;
      case Conv::kDate:
      case Conv::kTime:
        ReadTimeStruct(s.conv, s.t, row[i]);
        break;
      default: {
        std::string_view bytes(s.buf.data(), std::min<size_t>(s.length, s.buf.size()));
        if (s.length > s.buf.size()) {
          // Longer than the bound buffer, which stays where the statement writes every row:
          // this value alone is fetched whole into a buffer of its own.
          s.whole.resize(s.length);
          unsigned long length = 0;
          my_bool is_null = 0;
          MYSQL_BIND b{};
          b.buffer_type = MYSQL_TYPE_BLOB;
          b.buffer = s.whole.data();
          b.buffer_length = static_cast<unsigned long>(s.whole.size());
          b.length = &length;
          b.is_null = &is_null;
          if (mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned>(i), 0)) {
            done_ = true;
            return Fail(conn_->Failed(StmtError(stmt_, conn_->raw())));
          }
          bytes = std::string_view(s.whole.data(), std::min<size_t>(length, s.whole.size()));
        }
        if (s.conv.conv == Conv::kText || s.conv.conv == Conv::kTime) {
          row[i].AssignString(Value::Kind::kText, bytes);
        } else {
          ReadText(s.conv, bytes, row[i]);
        }
        break;
      }
    }
  }
  return true;
}

class MyDriver final : public Driver {
 public:
  explicit MyDriver(MysqlOptions options)
      : options_(std::make_shared<const MysqlOptions>(std::move(options))) {}

  Result<std::unique_ptr<DriverConn>> Open(const Context& ctx) override {
    if (auto err = ctx.Err()) return Fail(*err);
    milliseconds timeout = options_->connect_timeout;
    bool context_limit = false;
    if (auto left = ctx.Remaining(); left && *left < timeout) {
      timeout = duration_cast<milliseconds>(*left);
      context_limit = true;
    }
    if (timeout <= 0ms) return Fail(ctx.Err().value_or(kDeadlineExceeded));
    auto m = Connect(*options_, timeout, ctx);
    if (!m) {
      if (context_limit) {
        if (auto err = ctx.Err()) return Fail(*err);
      }
      return Fail(m.error());
    }
    return std::unique_ptr<DriverConn>(std::make_unique<MyConn>(std::move(*m), options_));
  }

 private:
  std::shared_ptr<const MysqlOptions> options_;
};

}  // namespace

Result<std::unique_ptr<Driver>> NewMysqlDriver(MysqlOptions options) {
  TRY(CheckSslMode(options.sslmode, kErrorType));
  return std::unique_ptr<Driver>(std::make_unique<MyDriver>(std::move(options)));
}

}  // namespace tessary::platform::sql
