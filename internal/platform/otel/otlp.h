// OTLP trace messages in protobuf wire format, and the resource taken from the environment.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/otel/trace.h"

namespace tessary::platform::otel {

// An ExportTraceServiceRequest: one resource, one scope group per tracer, the spans in order.
std::string EncodeTraceRequest(const std::vector<Attribute>& resource,
                               const std::vector<SpanDataPtr>& spans);

// The resource attributes of OTEL_RESOURCE_ATTRIBUTES and OTEL_SERVICE_NAME with own merged over
// them (own wins on a clash), sorted by key.
std::vector<Attribute> ResourceFromEnvironment(const std::vector<Attribute>& own);

}  // namespace tessary::platform::otel
