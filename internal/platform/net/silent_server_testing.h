// A server for tests that accepts connections and never answers (a database that hangs after the
// TCP handshake): the kernel completes each handshake from the listen queue, nothing is ever
// read or written. AwaitConnection tells when a client has connected.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "internal/platform/net/loopback_testing.h"

namespace tessary::platform::net::testing {

class SilentServer {
 public:
  SilentServer() { fd_ = ListenOnLoopback(16, &port_); }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  uint16_t port() const { return static_cast<uint16_t>(port_); }

  // True once a client's connection waits in the listen queue (it stays there, unanswered).
  bool AwaitConnection(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tessary::platform::net::testing
