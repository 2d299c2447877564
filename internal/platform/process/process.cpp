#include "internal/platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

extern char** environ;

namespace tessary::platform::process {

namespace {

// The child's output pipe is widened so that the child can run ahead of a busy reader; the
// reader then takes what has gathered in large reads.
constexpr int kPipeSize = 1 << 20;
// A read that finds less than this much waiting means the child writes in small pieces (dump
// tools write 4 KiB at a time): the reader lets more gather before it looks again instead of
// waking for every piece, which would switch between the two processes once per write.
constexpr std::size_t kShortRead = 64 * 1024;
constexpr auto kGatherPause = std::chrono::milliseconds(1);

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Error OsFailure(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigdescr_np(WTERMSIG(status));
    std::string text = name ? name : fmt::format("signal {}", WTERMSIG(status));
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + text;
  }
  return "unknown exit status";
}

// Kills the child until it has been reaped; after that the pid may belong to someone else.
struct Child {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
  void Kill() {
    std::lock_guard lock(mu);
    if (!reaped) ::kill(pid, SIGKILL);
  }
};

}  // namespace

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

Outcome Run(const Context& ctx, const Command& cmd, const Sink& out, std::size_t stderr_limit) {
  Outcome result;
  if (auto err = ctx.Err()) {
    result.status = Fail(*err);
    return result;
  }
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.status = Fail(OsFailure("pipe", errno));
    return result;
  }
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  // A pipe left at the default size (the per-user limit is reached) still works, only without
  // the pause between short reads, which a small pipe could not absorb.
  const bool wide = ::fcntl(out_read.fd, F_SETPIPE_SZ, kPipeSize) >= kPipeSize;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.status = Fail(OsFailure("pipe", errno));
    return result;
  }
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  // Descriptors of other threads' work that were opened without close-on-exec stay ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and an empty mask whatever this thread has.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  auto child = std::make_shared<Child>();
  int rc = ::posix_spawn(&child->pid, cmd.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    result.status = Fail(OsFailure("fork/exec " + cmd.path, rc));
    return result;
  }
  out_write.Reset();
  err_write.Reset();

  CancelRegistration on_cancel = ctx.OnCancel([child] { child->Kill(); });

  std::optional<Error> sink_error;
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  while (out_read.fd >= 0 || err_read.fd >= 0) {
    pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      sink_error = OsFailure("poll", errno);
      child->Kill();
      break;
    }
    if (fds[0].revents != 0) {
      ssize_t n = ::read(out_read.fd, buf.get(), kReadChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        out_read.Reset();
      } else if (auto st = out(std::string_view(buf.get(), static_cast<std::size_t>(n))); !st) {
        sink_error = st.error();
        child->Kill();
        break;
      } else if (wide && static_cast<std::size_t>(n) < kShortRead) {
        std::this_thread::sleep_for(kGatherPause);
      }
    }
    if (fds[1].revents != 0) {
      ssize_t n = ::read(err_read.fd, buf.get(), kReadChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err_read.Reset();
      } else {
        // Only a bounded beginning is kept; the rest is read and dropped so the child never
        // blocks on a full pipe.
        std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(n),
                                                 stderr_limit - result.error_output.size());
        result.error_output.append(buf.get(), keep);
        if (keep < static_cast<std::size_t>(n)) result.error_output_cut = true;
      }
    }
  }
  out_read.Reset();
  err_read.Reset();

  // Wait without reaping, so that a cancellation meanwhile still kills our own child.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lock(child->mu);
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    child->reaped = true;
  }
  on_cancel.Release();

  if (sink_error) {
    result.status = Fail(*sink_error);
  } else if (auto err = ctx.Err()) {
    result.status = Fail(*err);
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    result.status = Fail(ExitText(status));
  }
  return result;
}

}  // namespace tessary::platform::process
