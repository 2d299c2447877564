/*
 * Runs a minimal HTTP/1.1 server on loopback and decodes OTLP trace bodies strictly, for tests. A
 * background thread (Loop) accepts one connection at a time, and Serve reads keep-alive requests
 * from it. Each request is recorded under mu_, then answered with the next scripted reply or a
 * default 200. WaitFor and Requests read the recorded list, and cv_ wakes waiters. The decoder
 * splits bytes into fields with Fields, then walks request, resource spans, scope, span, event and
 * key-value. It rejects any unknown field number or wire type.
 */
#include "internal/platform/otel/otlp_testing.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "internal/base/ids.h"
#include "internal/platform/net/loopback_testing.h"

namespace tessary::platform::otel::testing {

Collector::Collector() {
  // port_ stays 0 when listening fails, which is checked next.
  listen_fd_ = net::testing::ListenOnLoopback(16, &port_);
  if (port_ == 0) throw std::runtime_error("collector cannot listen");
  // The thread starts only after the socket and port are set, since Loop reads listen_fd_.
  thread_ = std::thread([this] { Loop(); });
}

Collector::~Collector() {
  // Loop and ReadMore poll in 20 ms steps and check stop_ between them, so join returns soon
  // after.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string Collector::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Collector::Script(std::vector<HttpReply> replies) {
  std::lock_guard lock(mu_);
  // Replaces any replies not yet used; they are handed out one per request in this order.
  script_.assign(replies.begin(), replies.end());
}

std::vector<HttpRequest> Collector::WaitFor(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Returns whatever has arrived even if the timeout passes with fewer than n requests.
  cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  return requests_;
}

std::vector<HttpRequest> Collector::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void Collector::Loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The short poll timeout lets the loop see stop_ without a connection having to arrive.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Serving blocks the loop, so a second connection waits in the backlog until the first closes.
    Serve(fd);
    ::close(fd);
  }
}

namespace {

std::string Lower(std::string s) {
  // Casting to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads until the buffer holds `want` bytes; false on end of stream, after 5 seconds, or once
// the collector stops.
bool ReadMore(int fd, std::string& buf, std::size_t want, const std::atomic<bool>& stop) {
  // Time is counted only across idle polls, so a peer that keeps sending never hits the 5-second
  // limit.
  int waited_ms = 0;
  while (buf.size() < want) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 20);
    if (ready < 0 || stop) return false;
    if (ready == 0) {
      if ((waited_ms += 20) >= 5000) return false;
      continue;
    }
    char chunk[16384];
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void Collector::Serve(int fd) {
  // Keep-alive: serve requests until the client closes.
  std::string buf;
  for (;;) {
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      // Asking for one byte more than the buffer holds makes ReadMore return after a single
      // successful read.
      if (!ReadMore(fd, buf, buf.size() + 1, stop_)) return;
    }
    HttpRequest req;
    std::string head = buf.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    std::size_t sp1 = first.find(' ');
    std::size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // Header lines start after the request line; with no request line break there are none.
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // Header names are stored in lower case, so lookups like content-length ignore the
        // client's casing; a repeated header keeps its last value.
        req.headers[Lower(line.substr(0, colon))] = value;
      }
      pos = e + 2;
    }
    // A request without Content-Length has an empty body.
    std::size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      length = std::stoul(it->second);
    }
    if (!ReadMore(fd, buf, head_end + 4 + length, stop_)) return;
    req.body = buf.substr(head_end + 4, length);
    // Bytes past this request stay in buf as the start of the next one on the same connection.
    buf.erase(0, head_end + 4 + length);

    HttpReply reply;
    {
      std::lock_guard lock(mu_);
      if (!script_.empty()) {
        // With the script empty, reply keeps its defaults: status 200, no extra headers, no delay.
        reply = script_.front();
        script_.pop_front();
      }
      requests_.push_back(std::move(req));
    }
    // Waiters are woken before the delay, so a test can see the request while its reply is still
    // held back.
    cv_.notify_all();
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    // The body is always empty, and extra_headers must end each line with CRLF because only the
    // blank line is added after them.
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Reply\r\n" +
                      "Content-Type: application/x-protobuf\r\nContent-Length: 0\r\n" +
                      reply.extra_headers + "\r\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) return;
  }
}

namespace {

struct Field {
  uint32_t number = 0;
  uint32_t wire = 0;
  uint64_t value = 0;     // varint and fixed
  std::string_view data;  // length-delimited
};

// Splits one message into its fields; nullopt when the bytes are not a valid message.
std::optional<std::vector<Field>> Fields(std::string_view in) {
  std::vector<Field> out;
  std::size_t i = 0;
  auto varint = [&](uint64_t& v) {
    v = 0;
    // At most ten bytes are read (shifts 0 to 63); a tenth byte that still has its continuation
    // bit makes the whole message invalid.
    for (int shift = 0; shift < 64; shift += 7) {
      if (i >= in.size()) return false;
      uint8_t b = static_cast<uint8_t>(in[i++]);
      v |= uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  while (i < in.size()) {
    uint64_t tag;
    if (!varint(tag)) return std::nullopt;
    Field f;
    f.number = static_cast<uint32_t>(tag >> 3);
    f.wire = static_cast<uint32_t>(tag & 7);
    // Field number 0 is never valid in protobuf.
    if (f.number == 0) return std::nullopt;
    switch (f.wire) {
      case 0:
        if (!varint(f.value)) return std::nullopt;
        break;
      case 1:
      case 5: {
        // Wire type 1 is fixed64 and 5 is fixed32, both read little-endian into value.
        std::size_t n = f.wire == 1 ? 8 : 4;
        if (i + n > in.size()) return std::nullopt;
        for (std::size_t k = 0; k < n; ++k)
          f.value |= uint64_t{static_cast<uint8_t>(in[i + k])} << (8 * k);
        i += n;
        break;
      }
      case 2: {
        uint64_t len;
        // Comparing against the bytes left, rather than computing i + len, keeps a huge length
        // from wrapping around.
        if (!varint(len) || len > in.size() - i) return std::nullopt;
        f.data = in.substr(i, len);
        i += len;
        break;
      }
      // Group wire types 3 and 4 and the unused 6 and 7 are rejected.
      default:
        return std::nullopt;
    }
    out.push_back(f);
  }
  return out;
}

#define EXPECT_WIRE(f, w) \
  if ((f).wire != (w)) return std::nullopt

std::optional<Attribute> KeyValue(std::string_view in) {
  auto fields = Fields(in);
  if (!fields) return std::nullopt;
  Attribute a;
  int values = 0;
  for (const Field& f : *fields) {
    if (f.number == 1) {
      EXPECT_WIRE(f, 2);
      a.key = std::string(f.data);
    } else if (f.number == 2) {
      EXPECT_WIRE(f, 2);
      auto any = Fields(f.data);
      if (!any) return std::nullopt;
      for (const Field& v : *any) {
        // Every field inside AnyValue is counted, so zero values or two values fail the check
        // below even if both are valid.
        ++values;
        switch (v.number) {
          case 1:
            EXPECT_WIRE(v, 2);
            a.value = std::string(v.data);
            break;
          case 2:
            EXPECT_WIRE(v, 0);
            a.value = v.value != 0;
            break;
          case 3:
            EXPECT_WIRE(v, 0);
            a.value = static_cast<int64_t>(v.value);
            break;
          case 4: {
            EXPECT_WIRE(v, 1);
            double d;
            std::memcpy(&d, &v.value, 8);
            a.value = d;
            break;
          }
          default:
            return std::nullopt;
        }
      }
    } else {
      return std::nullopt;
    }
  }
  // A KeyValue with no key field is still accepted, with an empty key.
  if (values != 1) return std::nullopt;
  return a;
}

std::optional<DecodedEvent> EventOf(std::string_view in) {
  auto fields = Fields(in);
  if (!fields) return std::nullopt;
  DecodedEvent e;
  for (const Field& f : *fields) {
    switch (f.number) {
      case 1:
        EXPECT_WIRE(f, 1);
        e.time_unix_nano = f.value;
        break;
      case 2:
        EXPECT_WIRE(f, 2);
        e.name = std::string(f.data);
        break;
      case 3: {
        EXPECT_WIRE(f, 2);
        auto a = KeyValue(f.data);
        if (!a) return std::nullopt;
        e.attributes.push_back(*a);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return e;
}

std::optional<DecodedSpan> SpanOf(std::string_view in, const std::string& scope) {
  auto fields = Fields(in);
  if (!fields) return std::nullopt;
  DecodedSpan s;
  s.scope = scope;
  for (const Field& f : *fields) {
    switch (f.number) {
      case 1:
        EXPECT_WIRE(f, 2);
        // Ids must have their exact sizes, 16 bytes for a trace id and 8 for span ids, and are
        // kept as hex text for comparison.
        if (f.data.size() != 16) return std::nullopt;
        s.trace_id = HexEncode(f.data);
        break;
      case 2:
        EXPECT_WIRE(f, 2);
        if (f.data.size() != 8) return std::nullopt;
        s.span_id = HexEncode(f.data);
        break;
      case 4:
        EXPECT_WIRE(f, 2);
        if (f.data.size() != 8) return std::nullopt;
        s.parent_span_id = HexEncode(f.data);
        break;
      case 5:
        EXPECT_WIRE(f, 2);
        s.name = std::string(f.data);
        break;
      case 6:
        EXPECT_WIRE(f, 0);
        s.kind = static_cast<int>(f.value);
        break;
      case 7:
        EXPECT_WIRE(f, 1);
        s.start_unix_nano = f.value;
        break;
      case 8:
        EXPECT_WIRE(f, 1);
        s.end_unix_nano = f.value;
        break;
      case 9: {
        EXPECT_WIRE(f, 2);
        auto a = KeyValue(f.data);
        if (!a) return std::nullopt;
        s.attributes.push_back(*a);
        break;
      }
      case 11: {
        EXPECT_WIRE(f, 2);
        auto e = EventOf(f.data);
        if (!e) return std::nullopt;
        s.events.push_back(*e);
        break;
      }
      case 15: {
        EXPECT_WIRE(f, 2);
        auto st = Fields(f.data);
        if (!st) return std::nullopt;
        for (const Field& g : *st) {
          if (g.number == 2 && g.wire == 2) {
            s.status_message = std::string(g.data);
          } else if (g.number == 3 && g.wire == 0) {
            s.status_code = static_cast<int>(g.value);
          } else {
            return std::nullopt;
          }
        }
        break;
      }
      case 16:
        EXPECT_WIRE(f, 5);
        s.flags = static_cast<uint32_t>(f.value);
        break;
      default:
        return std::nullopt;
    }
  }
  return s;
}

}  // namespace

std::optional<DecodedRequest> DecodeTraceRequest(std::string_view body) {
  auto top = Fields(body);
  if (!top) return std::nullopt;
  DecodedRequest out;
  for (const Field& rs : *top) {
    if (rs.number != 1 || rs.wire != 2) return std::nullopt;
    auto rs_fields = Fields(rs.data);
    if (!rs_fields) return std::nullopt;
    for (const Field& f : *rs_fields) {
      if (f.number == 1 && f.wire == 2) {
        auto res = Fields(f.data);
        if (!res) return std::nullopt;
        for (const Field& a : *res) {
          if (a.number != 1 || a.wire != 2) return std::nullopt;
          auto kv = KeyValue(a.data);
          if (!kv) return std::nullopt;
          out.resource.push_back(*kv);
        }
      } else if (f.number == 2 && f.wire == 2) {
        auto ss = Fields(f.data);
        if (!ss) return std::nullopt;
        std::string scope;
        for (const Field& g : *ss) {
          if (g.number == 1 && g.wire == 2) {
            // Only the scope name is kept; the version and other scope fields are ignored.
            auto sc = Fields(g.data);
            if (!sc) return std::nullopt;
            for (const Field& h : *sc) {
              if (h.number == 1 && h.wire == 2) scope = std::string(h.data);
            }
          } else if (g.number == 2 && g.wire == 2) {
            // Spans take the name of the most recent scope message in the group, so a span that
            // comes before it gets an empty scope.
            auto span = SpanOf(g.data, scope);
            if (!span) return std::nullopt;
            // Spans from all groups end up in one list in wire order, grouped as the encoder wrote
            // them.
            out.spans.push_back(*span);
          } else {
            return std::nullopt;
          }
        }
      } else {
        return std::nullopt;
      }
    }
  }
  return out;
}

std::optional<AttributeValue> Find(const std::vector<Attribute>& attrs, std::string_view key) {
  for (const auto& a : attrs) {
    // The first match wins when a key repeats.
    if (a.key == key) return a.value;
  }
  return std::nullopt;
}

}  // namespace tessary::platform::otel::testing
