// The SQL session's steps in the current trace.
#pragma once

#include "internal/telemetry/telemetry.h"

namespace tessary::sqlbase {

// The SQL session opens its steps with the one shared helper.
using telemetry::InStep;

}  // namespace tessary::sqlbase
