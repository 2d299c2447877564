// A blocking TCP connection to a port of 127.0.0.1 for tests, whose reads give up after a while so
// that a server that never answers fails the test instead of holding it; and reading it to its end.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "internal/platform/net/loopback_testing.h"

namespace tessary::platform::net::testing {

// The connected socket, or -1.
inline int DialLoopback(int port, std::chrono::seconds read_limit = std::chrono::seconds(30)) {
  int fd = ConnectToLoopback(port);
  if (fd < 0) return -1;
  timeval wait{.tv_sec = static_cast<time_t>(read_limit.count()), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

// What the peer sends until it closes (or the read limit passes).
inline std::string ReadUntilClosed(int fd) {
  std::string all;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

}  // namespace tessary::platform::net::testing
