// A relay for tests on 127.0.0.1 in front of a server's port: every connection made to it is
// carried to the server until CutAll closes them all at once, the way a server restart or a
// dropped network path ends them; connections made afterwards are carried again.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/platform/net/loopback_testing.h"

namespace tessary::platform::net::testing {

class CuttableRelay {
 public:
  explicit CuttableRelay(int server_port) : server_port_(server_port) {
    listener_ = ListenOnLoopback(16, &port_);
    accepting_ = std::thread([this] { Accept(); });
  }
  ~CuttableRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    CutAll();
    for (auto& t : pumps_) t.join();
    ::close(listener_);
  }
  CuttableRelay(const CuttableRelay&) = delete;
  CuttableRelay& operator=(const CuttableRelay&) = delete;

  int port() const { return port_; }

  // Ends every connection carried so far, on both sides.
  void CutAll() {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

  // Cuts every connection and waits (30 s at most) until the relay has let go of them all;
  // gives the connections still carried, 0 once all are gone.
  size_t CutAllAndAwait() {
    CutAll();
    for (int waits = 0; Carried() > 0 && waits < 3000; ++waits) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Carried();
  }

  // The connections carried now.
  size_t Carried() {
    std::lock_guard lock(mu_);
    return open_.size() / 2;
  }

 private:
  void Accept() {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      int server = ConnectToLoopback(server_port_);
      if (server < 0) {
        ::close(client);
        continue;
      }
      std::lock_guard lock(mu_);
      open_.push_back(client);
      open_.push_back(server);
      pumps_.emplace_back([this, client, server] { Pump(client, server); });
    }
  }

  // Carries bytes both ways until either side ends.
  void Pump(int client, int server) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buf[16384];
    for (bool open = true; open;) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        open = n > 0 && ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) == n;
      }
    }
    std::lock_guard lock(mu_);
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    std::erase(open_, client);
    std::erase(open_, server);
    ::close(client);
    ::close(server);
  }

  int server_port_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> open_;  // sockets of the connections carried now
  std::vector<std::thread> pumps_;
  std::thread accepting_;
};

}  // namespace tessary::platform::net::testing
