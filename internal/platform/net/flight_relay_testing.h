// A relay for tests and benchmarks on 127.0.0.1 in front of a server's port that can hold every
// chunk a fixed delay each way (a link of 2×delay per round trip) and counts flights. A flight is
// what a client sends before it waits for an answer: a client→server burst that starts at the
// connection's start or after server→client data has reached the client. Counting flights, not
// time, keeps a test of round trips exact on a loaded machine.
#pragma once

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/net/loopback_testing.h"

namespace tessary::platform::net::testing {

// What a FlightRelay counted since it started or was last Reset.
struct FlightCounts {
  size_t connections = 0;              // connections accepted
  size_t flights = 0;                  // client flights over every connection
  std::vector<size_t> per_connection;  // flights of each connection accepted, in accept order
};

class FlightRelay {
 public:
  explicit FlightRelay(int server_port,
                       std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : server_port_(server_port), delay_(delay) {
    listener_ = ListenOnLoopback(64, &port_);
    accepting_ = std::thread([this] { Accept(); });
  }
  ~FlightRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    std::vector<std::shared_ptr<Link>> links;
    {
      std::lock_guard lock(mu_);
      links = links_;
    }
    for (auto& l : links) l->Cut();
    for (auto& l : links) l->Join();
    ::close(listener_);
  }
  FlightRelay(const FlightRelay&) = delete;
  FlightRelay& operator=(const FlightRelay&) = delete;

  int port() const { return port_; }

  // Counts from zero again; connections already open count their later flights.
  void Reset() {
    std::lock_guard lock(mu_);
    base_ = links_.size();
    for (auto& l : links_) l->flights = 0;
  }

  FlightCounts Snapshot() {
    std::lock_guard lock(mu_);
    FlightCounts c;
    c.connections = links_.size() - base_;
    for (size_t i = 0; i < links_.size(); ++i) {
      c.flights += links_[i]->flights;
      if (i >= base_) c.per_connection.push_back(links_[i]->flights);
    }
    return c;
  }

  // Ends every connection carried so far, on both sides.
  void CutAll() {
    std::lock_guard lock(mu_);
    for (auto& l : links_) l->Cut();
  }

 private:
  using Clock = std::chrono::steady_clock;

  // One way of one connection: chunks read from `from` wait in `queue` until their time.
  struct Way {
    int from = -1, to = -1;
    bool to_client = false;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<Clock::time_point, std::string>> queue;
    bool ended = false;
    std::thread reader, writer;
  };

  struct Link {
    int client = -1, server = -1;
    size_t flights = 0;    // guarded by the relay's mu_
    bool answered = true;  // server data reached the client since the client last sent
    Way up, down;
    void Cut() {
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(server, SHUT_RDWR);
    }
    void Join() {
      for (Way* w : {&up, &down}) {
        if (w->reader.joinable()) w->reader.join();
        if (w->writer.joinable()) w->writer.join();
      }
    }
    ~Link() {
      ::close(client);
      ::close(server);
    }
  };

  void Accept() {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      int server = ConnectToLoopback(server_port_);
      if (server < 0) {
        ::close(client);
        continue;
      }
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto link = std::make_shared<Link>();
      link->client = client;
      link->server = server;
      link->up.from = client;
      link->up.to = server;
      link->down.from = server;
      link->down.to = client;
      link->down.to_client = true;
      std::lock_guard lock(mu_);
      links_.push_back(link);
      for (Way* w : {&link->up, &link->down}) {
        w->reader = std::thread([this, l = link.get(), w] { Read(*l, *w); });
        w->writer = std::thread([this, l = link.get(), w] { Write(*l, *w); });
      }
    }
  }

  void Read(Link& link, Way& way) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(way.from, buf, sizeof buf);
      if (n <= 0) break;
      if (!way.to_client) {
        std::lock_guard lock(mu_);
        if (link.answered) ++link.flights;
        link.answered = false;
      }
      std::lock_guard lock(way.mu);
      way.queue.emplace_back(Clock::now() + delay_, std::string(buf, static_cast<size_t>(n)));
      way.cv.notify_one();
    }
    std::lock_guard lock(way.mu);
    way.ended = true;
    way.cv.notify_one();
  }

  void Write(Link& link, Way& way) {
    for (;;) {
      std::pair<Clock::time_point, std::string> chunk;
      {
        std::unique_lock lock(way.mu);
        way.cv.wait(lock, [&] { return way.ended || !way.queue.empty(); });
        if (way.queue.empty()) break;
        chunk = std::move(way.queue.front());
        way.queue.pop_front();
      }
      std::this_thread::sleep_until(chunk.first);
      // Marked before it is sent: the client cannot answer what it has not been sent, and
      // whatever it sends once it has must count as a new flight.
      if (way.to_client) {
        std::lock_guard lock(mu_);
        link.answered = true;
      }
      const std::string& s = chunk.second;
      bool ok = true;
      for (size_t done = 0; ok && done < s.size();) {
        ssize_t n = ::send(way.to, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
      }
      if (!ok) break;
    }
    // Either way ending ends the connection, the way a peer closing its socket does.
    link.Cut();
  }

  int server_port_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::shared_ptr<Link>> links_;
  size_t base_ = 0;  // links_ accepted before the last Reset
  std::thread accepting_;
};

}  // namespace tessary::platform::net::testing
