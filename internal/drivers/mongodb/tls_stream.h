// TLS connections for libmongoc made by our own stream (OpenSSL through platform/net), so that the
// protocol floor and the name checked are ours to set: the library's own TLS offers neither.
#pragma once

#include <mongoc/mongoc.h>

#include <memory>
#include <string>

#include "internal/platform/net/stream.h"

namespace tessary::drivers::mongodb {

struct TlsTarget {
  platform::net::TlsOptions options;  // the name checked, whether to check, the lowest version
  std::shared_ptr<platform::net::TlsContext> context;
  int connect_timeout_ms = 0;
};

// A mongoc_stream_initiator_t; user is the TlsTarget, which outlives every client using it.
mongoc_stream_t* InitiateTls(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user,
                             bson_error_t* error);

}  // namespace tessary::drivers::mongodb
