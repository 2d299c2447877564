// Runs the rncryptor-node peer (rncryptor.cjs beside this file) on a list of requests and gives
// its list of answers. TESSARY_INTEROP_DIR names this folder, where setup installed node_modules.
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

inline Result<OrderedJson> RunRncryptor(const OrderedJson& requests) {
  auto dir = InteropDir();
  if (!std::filesystem::exists(dir / "node_modules" / "rncryptor-node")) {
    return Fail("rncryptor-node is not installed in " + dir.string() + " (run scripts/setup.sh)");
  }
  std::string input = (std::filesystem::temp_directory_path() / "tessary-peer-XXXXXX").string();
  int fd = ::mkstemp(input.data());
  if (fd < 0) return Fail("cannot make the peer's input file");
  ::close(fd);
  std::ofstream(input, std::ios::binary) << WriteJson(requests);
  std::string command =
      "node --no-deprecation '" + (dir / "rncryptor.cjs").string() + "' < '" + input + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  if (pipe) {
    char buf[65536];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  }
  int status = pipe ? ::pclose(pipe) : -1;
  std::filesystem::remove(input);
  if (status != 0) return Fail("rncryptor-node peer failed with status " + std::to_string(status));
  return ParseJson(out);
}

}  // namespace tessary::interop
