/*
 * Test helpers that watch another thread from outside. Blocked reads a thread's current system
 * call number from procfs. The two waits yield in a loop until a thread is blocked or has used a
 * given amount of CPU time, and give up after a time limit.
 */
#include "internal/base/thread_waits.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace tessary::waits {

pid_t ThisThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool Blocked(pid_t tid, Kind kind) {
  // The first field is the number of the system call the thread is in, or "running".
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  // A running thread shows a word instead of a number and a vanished thread has no file; either
  // way the read fails and the thread counts as not blocked.
  long number = -1;
  if (!(in >> number)) return false;
  const bool lock = number == SYS_futex;
  const bool sleep = number == SYS_nanosleep || number == SYS_clock_nanosleep;
  switch (kind) {
    case Kind::kLock:
      return lock;
    case Kind::kSleep:
      return sleep;
    case Kind::kAny:
      break;
  }
  return lock || sleep || number == SYS_poll || number == SYS_ppoll || number == SYS_select ||
         number == SYS_pselect6 || number == SYS_epoll_wait || number == SYS_epoll_pwait ||
         number == SYS_read || number == SYS_recvfrom;
}

bool WaitUntilBlocked(pid_t tid, Kind kind, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!Blocked(tid, kind)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

bool WaitUntilBusy(pthread_t thread, std::chrono::milliseconds cpu,
                   std::chrono::milliseconds limit) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0) return false;
  auto used = [clock] {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  // CPU time counts from this call on, so with cpu of 50 ms the loop ends once the thread's clock
  // is 50 ms past from.
  const auto from = used();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (used() - from < cpu) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace tessary::waits
