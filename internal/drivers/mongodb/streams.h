// The connections of libmongoc's clients made by our own streams (platform/net): TLS with our
// floor and the name we check (the library's own TLS offers neither), and waits that end at the
// deadline of the call using the client and as soon as that call is cancelled.
#pragma once

#include <mongoc/mongoc.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/context.h"
#include "internal/platform/net/stream.h"

namespace tessary::drivers::mongodb {

struct StreamTarget {
  std::optional<platform::net::TlsOptions> tls;  // none: plain TCP
  std::shared_ptr<platform::net::TlsContext> tls_context;
  int connect_timeout_ms = 0;
};

// The streams one client has open, so that a call ending early can wake them.
class ClientStreams {
 public:
  explicit ClientStreams(const StreamTarget& target) : target(target) {}
  void Add(platform::net::Stream* s);
  void Remove(platform::net::Stream* s);
  void WakeAll();
  void ClearWakes();
  // Between calls: the server has closed a connection or sent what it sends before closing one.
  bool Ended();

  const StreamTarget& target;
  std::atomic<bool> broken = false;  // a connection failed or could not be made

 private:
  std::mutex mu_;
  std::vector<platform::net::Stream*> open_;
};

// While alive, the streams of client that this thread reads and writes wait until ctx ends at
// most, and a cancelled ctx wakes them.
class CallScope {
 public:
  CallScope(const Context& ctx, ClientStreams& client);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  const Context* previous_;
  CancelRegistration woken_;
};

// A mongoc_stream_initiator_t; user is the client's ClientStreams, which outlives its streams.
mongoc_stream_t* InitiateStream(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user,
                                bson_error_t* error);

}  // namespace tessary::drivers::mongodb
