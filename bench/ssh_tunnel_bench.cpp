// SSH tunnels against the test sshd (TESSARY_TEST_SSH_* from tests/servers/sshd.sh), each beside
// OpenSSH's own client in the same run:
// - 256 MiB through the tunnel, to and from a socket of this process that the server forwards to,
//   against the same through `ssh -N -L`;
// - opening a tunnel (dial, handshake, key authentication, listener) and closing it, against
//   `ssh -o BatchMode=yes ... true`.
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/tunnel.h"
#include "internal/platform/net/loopback_testing.h"

namespace {

using namespace tessary;
using namespace tessary::database;
using tessary::platform::net::testing::ConnectToLoopback;
using tessary::platform::net::testing::ListenOnLoopback;

// 256 shifted left by 20 is 268,435,456 bytes, the amount each Transfer must move and each sending
// Peer connection writes.
constexpr size_t kBytes = 256u << 20;

// An unset variable reads as an empty string, so callers test emptiness and never handle null.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Only the host variable is checked, and its absence ends the whole process with status 1 instead
// of skipping one benchmark.
void Require() {
  if (Env("TESSARY_TEST_SSH_HOST").empty()) {
    fprintf(stderr, "start tests/servers/sshd.sh and export its variables\n");
    std::exit(1);
  }
}

// The far end of the forwarded connections: takes one connection at a time and either reads
// everything sent to it or sends kBytes.
class Peer {
 public:
  // The listening socket and its port are set before the serving thread starts, so port() is
  // usable as soon as construction returns.
  explicit Peer(bool sends) : sends_(sends) {
    fd_ = ListenOnLoopback(16, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting down and closing the listener makes the pending accept return a negative value, the
  // only way out of Serve, so join can return; a connection still being served finishes first.
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  // Connections are served one after another on this one thread, each either fed kBytes in chunks
  // of up to 256 KiB or drained until it ends.
  void Serve() {
    std::vector<char> buf(256 * 1024, 'x');
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (sends_) {
        size_t left = kBytes;
        while (left > 0) {
          // MSG_NOSIGNAL turns a closed reader into an error return instead of SIGPIPE, which
          // would end the process.
          ssize_t n = ::send(c, buf.data(), std::min(left, buf.size()), MSG_NOSIGNAL);
          if (n <= 0) break;
          left -= static_cast<size_t>(n);
        }
      } else {
        // The drain ends when the client's shutdown(SHUT_WR) arrives as end of stream; the close
        // that follows is what an uploading Transfer waits for.
        while (::recv(c, buf.data(), buf.size(), 0) > 0) {
        }
      }
      ::close(c);
    }
  }

  bool sends_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Up to 200 attempts 20 ms apart, about 4 seconds, before the process exits; the OpenSSH forward
// opens its local port some time after Spawn returns.
int Connect(int port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (int fd = ConnectToLoopback(port); fd >= 0) return fd;
    usleep(20'000);  // ssh -L is still starting
  }
  fprintf(stderr, "cannot connect to 127.0.0.1:%d\n", port);
  std::exit(1);
}

// Moves kBytes through the local port: sends them (upload) or reads them (download).
void Transfer(int port, bool upload) {
  int fd = Connect(port);
  std::vector<char> buf(256 * 1024, 'y');
  size_t moved = 0;
  // Sending first and then half-closing lets the far Peer see end of stream and close its side.
  if (upload) {
    while (moved < kBytes) {
      ssize_t n = ::send(fd, buf.data(), std::min(kBytes - moved, buf.size()), MSG_NOSIGNAL);
      if (n <= 0) break;
      moved += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // Waiting for the far end to close makes the timed iteration cover delivery through the
    // tunnel, not only filling local socket buffers.
    while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
    }
  } else {
    while (moved < kBytes) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      moved += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  // A short count, from an early end of stream or a failed call, stops the run rather than
  // reporting a speed for fewer bytes.
  if (moved != kBytes) {
    fprintf(stderr, "moved %zu of %zu bytes\n", moved, kBytes);
    std::exit(1);
  }
}

// The host key fingerprint is fetched once per process over options naming only host and port,
// then pinned in every set of options built afterward; failing to fetch it exits.
driver::SSHOptions KeyOptions() {
  static const std::string fingerprint = [] {
    driver::SSHOptions o{.host = Env("TESSARY_TEST_SSH_HOST"),
                         .port = std::atoi(Env("TESSARY_TEST_SSH_PORT").c_str())};
    auto f = SSHFingerprint(Context::Background(), o);
    if (!f) {
      fprintf(stderr, "fingerprint: %s\n", f.error().Message().c_str());
      std::exit(1);
    }
    return *f;
  }();
  return {.enabled = true,
          .host = Env("TESSARY_TEST_SSH_HOST"),
          .port = std::atoi(Env("TESSARY_TEST_SSH_PORT").c_str()),
          .username = Env("TESSARY_TEST_SSH_USER"),
          .auth = "key",
          .key_path = Env("TESSARY_TEST_SSH_KEY"),
          .fingerprint = fingerprint};
}

driver::Connection Target(int port) {
  driver::Connection c;
  c.driver = "postgres";
  c.host = "127.0.0.1";
  c.port = port;
  c.ssh = KeyOptions();
  return c;
}

// Batch mode, no host key checks, no known-hosts file and an empty config keep the client from
// prompting or reading user settings; the destination stays last, so callers insert options after
// "ssh" and append a command.
std::vector<std::string> SSHArgs() {
  return {"ssh",
          "-q",
          "-o",
          "BatchMode=yes",
          "-o",
          "StrictHostKeyChecking=no",
          "-o",
          "UserKnownHostsFile=/dev/null",
          "-F",
          "/dev/null",
          "-i",
          Env("TESSARY_TEST_SSH_KEY"),
          "-p",
          Env("TESSARY_TEST_SSH_PORT"),
          Env("TESSARY_TEST_SSH_USER") + "@" + Env("TESSARY_TEST_SSH_HOST")};
}

// args is taken by value so the child can pass mutable pointers to its strings to execvp; a failed
// exec exits the child with 127.
pid_t Spawn(std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The port is bound, read and released at once, so it is free but not reserved when ssh -L binds
// it later.
int FreePort() {
  int port = 0;
  ::close(ListenOnLoopback(1, &port));
  return port;
}

// Argument 1 uploads, so the Peer receives; 0 downloads, so it sends. The tunnel opens once
// outside timing, and bytes processed are iterations times kBytes, 3 × 256 MiB with Iterations(3).
void BM_TunnelThroughput(benchmark::State& state) {
  Require();
  bool upload = state.range(0) == 1;
  Peer peer(!upload);
  auto opened = StartTunnel(Context::Background(), Target(peer.port()));
  if (!opened) {
    state.SkipWithError(opened.error().Message().c_str());
    return;
  }
  for (auto _ : state) Transfer(static_cast<int>(opened->conn.port), upload);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  // opened is destroyed before peer, which was declared first, so the far end outlives the tunnel.
  opened->tunnel->Close();
}

void BM_OpenSSHForwardThroughput(benchmark::State& state) {
  Require();
  bool upload = state.range(0) == 1;
  Peer peer(!upload);
  int local = FreePort();
  auto args = SSHArgs();
  // -N runs no remote command, and ExitOnForwardFailure makes ssh quit if it cannot bind the local
  // port instead of leaving Connect to retry against nothing.
  args.insert(args.begin() + 1, {"-N", "-o", "ExitOnForwardFailure=yes", "-L",
                                 fmt::format("{}:127.0.0.1:{}", local, peer.port())});
  pid_t ssh = Spawn(args);
  for (auto _ : state) Transfer(local, upload);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  // The client is stopped and reaped after timing, so no ssh process outlives the benchmark.
  kill(ssh, SIGTERM);
  waitpid(ssh, nullptr, 0);
}

// Each iteration opens and closes a whole tunnel with no traffic through it, so the time covers
// dial, handshake, authentication, listener and close.
void BM_OpenTunnel(benchmark::State& state) {
  Require();
  auto target = Target(5432);
  for (auto _ : state) {
    auto opened = StartTunnel(Context::Background(), target);
    if (!opened) {
      state.SkipWithError(opened.error().Message().c_str());
      return;
    }
    opened->tunnel->Close();
  }
}

void BM_OpenSSHTrue(benchmark::State& state) {
  Require();
  auto args = SSHArgs();
  args.push_back("true");
  for (auto _ : state) {
    int status = 0;
    // A signal or a non-zero exit, including 127 from a failed exec, stops the benchmark with an
    // error.
    waitpid(Spawn(args), &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("ssh ... true failed");
      return;
    }
  }
}

// Arg 0: download (the far end sends), 1: upload.
BENCHMARK(BM_TunnelThroughput)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSHForwardThroughput)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenTunnel)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSHTrue)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
