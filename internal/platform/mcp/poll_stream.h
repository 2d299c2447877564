// A connection's socket as Beast's synchronous stream, for the HTTP server's workers.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/beast/core.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>

namespace tessary::platform::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A connection's socket for Beast's synchronous reads and writes: every wait is a poll bounded by
// the current deadline that also wakes when the server starts closing.
class PollStream {
 public:
  PollStream(int fd, int wake) : fd_(fd), wake_(wake) {}

  void ExpiresAt(std::chrono::steady_clock::time_point at) { deadline_ = at; }
  void ExpiresAfter(std::chrono::milliseconds d) {
    deadline_ = std::chrono::steady_clock::now() + d;
  }

  // Waits until the socket can be read or written; false with ec set on a time-out or a close.
  bool Wait(short events, beast::error_code& ec) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ec = beast::error::timeout;
        return false;
      }
      pollfd fds[2] = {{.fd = fd_, .events = events, .revents = 0},
                       {.fd = wake_, .events = POLLIN, .revents = 0}};
      int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (n < 0 && errno != EINTR) {
        ec.assign(errno, beast::system_category());
        return false;
      }
      if (fds[1].revents != 0) {
        ec = asio::error::operation_aborted;
        return false;
      }
      if (n > 0 && fds[0].revents != 0) return true;
    }
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    asio::mutable_buffer b = *asio::buffer_sequence_begin(buffers);
    if (b.size() == 0) return ec = {}, 0;
    std::size_t n = Retry(POLLIN, ec, [&] { return ::recv(fd_, b.data(), b.size(), 0); });
    if (!ec && n == 0) ec = asio::error::eof;
    return n;
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    iovec iov[16];
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < std::size(iov); ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count++] = {.iov_base = const_cast<void*>(b.data()), .iov_len = b.size()};
    }
    if (count == 0) return ec = {}, 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    return Retry(POLLOUT, ec, [&] { return ::sendmsg(fd_, &msg, MSG_NOSIGNAL); });
  }

  // Beast's synchronous algorithms also take the throwing forms.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return OrThrow([&](beast::error_code& ec) { return read_some(buffers, ec); });
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return OrThrow([&](beast::error_code& ec) { return write_some(buffers, ec); });
  }

 private:
  // Repeats io (one recv or send on the non-blocking socket) until it moves bytes or fails,
  // waiting for events while it would block.
  template <class Io>
  std::size_t Retry(short events, beast::error_code& ec, Io io) {
    ec = {};
    for (;;) {
      ssize_t n = io();
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, beast::system_category());
        return 0;
      }
      if (!Wait(events, ec)) return 0;
    }
  }
  template <class Op>
  static std::size_t OrThrow(Op op) {
    beast::error_code ec;
    std::size_t n = op(ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  int fd_;
  int wake_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace tessary::platform::mcp
