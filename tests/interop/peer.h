// Runs the npm peers beside this file: rncryptor.cjs (rncryptor-node) on a list of requests,
// xlsx-read.cjs (the readers xlsx and exceljs) on a workbook. TESSARY_INTEROP_DIR names this
// folder, where setup installed node_modules.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace tessary::interop {

inline std::filesystem::path InteropDir() { return TESSARY_INTEROP_DIR; }

// Runs node on script (a file of this folder) with args, input on standard input, and gives what
// it wrote; module names the npm module it needs.
inline Result<std::string> RunNode(const std::string& script, const std::string& module,
                                   const std::string& args, const std::string& input_text) {
  auto dir = InteropDir();
  if (!std::filesystem::exists(dir / "node_modules" / module)) {
    return Fail(module + " is not installed in " + dir.string() + " (run scripts/setup.sh)");
  }
  std::string input = (std::filesystem::temp_directory_path() / "tessary-peer-XXXXXX").string();
  int fd = ::mkstemp(input.data());
  if (fd < 0) return Fail("cannot make the peer's input file");
  ::close(fd);
  std::ofstream(input, std::ios::binary) << input_text;
  std::string command =
      "node --no-deprecation '" + (dir / script).string() + "' " + args + " < '" + input + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  if (pipe) {
    char buf[65536];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  }
  int status = pipe ? ::pclose(pipe) : -1;
  std::filesystem::remove(input);
  if (status != 0) return Fail(script + " failed with status " + std::to_string(status));
  return out;
}

inline Result<OrderedJson> RunRncryptor(const OrderedJson& requests) {
  auto out = TRY(RunNode("rncryptor.cjs", "rncryptor-node", "", WriteJson(requests)));
  return ParseJson(out);
}

// Each non-empty cell of the workbook at path as the npm readers see it (xlsx-read.cjs).
inline Result<OrderedJson> ReadWorkbook(const std::string& path) {
  auto out = TRY(RunNode("xlsx-read.cjs", "exceljs", "'" + path + "'", ""));
  return ParseJson(out);
}

}  // namespace tessary::interop
