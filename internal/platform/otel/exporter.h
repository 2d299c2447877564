// The OTLP/HTTP trace exporter: protobuf bodies POSTed over libcurl.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/otel/trace.h"

namespace tessary::platform::otel {

struct HttpExporterOptions {
  std::string endpoint;  // the full URL of the traces path
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{5000};  // per export, retries included
  std::vector<Attribute> resource;
};

// Builds the exporter. The standard variables OTEL_EXPORTER_OTLP_[TRACES_]COMPRESSION ("gzip"),
// _CERTIFICATE, _CLIENT_CERTIFICATE and _CLIENT_KEY are honoured; the endpoint, headers and
// time-out are the caller's. Failed exports are retried with back-off within the time-out when the
// peer could not be reached or answered 429, 502, 503 or 504 (honouring Retry-After).
Result<std::shared_ptr<SpanExporter>> NewHttpExporter(HttpExporterOptions options);

}  // namespace tessary::platform::otel
