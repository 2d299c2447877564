// Test support: a loopback HTTP collector and a strict decoder of OTLP trace requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/otel/trace.h"

namespace tessary::platform::otel::testing {

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string extra_headers;  // "Name: value\r\n" lines
  std::chrono::milliseconds delay{0};
};

// Accepts HTTP/1.1 requests on 127.0.0.1, one connection at a time, answering scripted replies
// (then 200 with an empty body).
class Collector {
 public:
  Collector();
  ~Collector();
  std::string BaseUrl() const;  // "http://127.0.0.1:<port>"
  void Script(std::vector<HttpReply> replies);
  // Waits until at least n requests have arrived or the timeout passes; gives what arrived.
  std::vector<HttpRequest> WaitFor(std::size_t n, std::chrono::milliseconds timeout);
  std::vector<HttpRequest> Requests();

 private:
  void Loop();
  void Serve(int fd);
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
  std::deque<HttpReply> script_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct DecodedEvent {
  std::string name;
  uint64_t time_unix_nano = 0;
  std::vector<Attribute> attributes;
};

struct DecodedSpan {
  std::string scope;
  std::string trace_id;  // hex
  std::string span_id;
  std::string parent_span_id;
  std::string name;
  int kind = 0;
  uint64_t start_unix_nano = 0;
  uint64_t end_unix_nano = 0;
  std::vector<Attribute> attributes;
  std::vector<DecodedEvent> events;
  int status_code = 0;
  std::string status_message;
  uint32_t flags = 0;
};

struct DecodedRequest {
  std::vector<Attribute> resource;
  std::vector<DecodedSpan> spans;
};

// Decodes an ExportTraceServiceRequest; nullopt on malformed wire data, an unexpected field
// number or wire type, or a key-value without exactly one value.
std::optional<DecodedRequest> DecodeTraceRequest(std::string_view body);

// The value of key in attrs, or nullopt.
std::optional<AttributeValue> Find(const std::vector<Attribute>& attrs, std::string_view key);

}  // namespace tessary::platform::otel::testing
