// Running an external program: its own arguments and environment, standard output streamed to a
// writer as it comes, the beginning of its error output kept, and the child killed and reaped
// when the context ends or the writer fails.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessary::platform::process {

struct Command {
  std::string path;               // the program file
  std::vector<std::string> args;  // the arguments after the program name
  std::vector<std::string> env;   // the whole environment, "NAME=value" each
};

// The largest piece of output handed to a sink at once.
inline constexpr std::size_t kReadChunk = 256 * 1024;

// Receives the child's standard output piece by piece; an error stops the run.
using Sink = std::function<Status(std::string_view data)>;

struct Outcome {
  Status status;                  // the run's error: start, exit status, signal, writer or context
  std::string error_output;       // the first stderr_limit bytes of the error output
  bool error_output_cut = false;  // more error output came than was kept
};

// Runs cmd with standard input from /dev/null. Fails with "fork/exec <path>: <reason>" when it
// cannot start, "exit status N", "signal: <name>", the sink's error (the child is killed), or
// the context's error (the child is killed).
Outcome Run(const Context& ctx, const Command& cmd, const Sink& out, std::size_t stderr_limit);

// The program's own environment.
std::vector<std::string> Environ();

}  // namespace tessary::platform::process
