// For tests: whether another thread of this process sits in a waiting system call, read from
// /proc, so that a test can wait until a thread has reached the wait it is about instead of
// sleeping and hoping it has.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <chrono>

namespace tessary::waits {

// The calling thread's id, for the checks below from another thread.
pid_t ThisThreadId();

enum class Kind {
  kAny,    // any blocking wait: a lock, a sleep, a poll, a read
  kLock,   // a futex: a mutex, a condition variable, a join
  kSleep,  // a timed sleep
};

// True while the thread is blocked in a system call of that kind.
bool Blocked(pid_t tid, Kind kind = Kind::kAny);

// Yields until Blocked(tid, kind); false when the limit passes first (a test that would
// otherwise hang).
bool WaitUntilBlocked(pid_t tid, Kind kind = Kind::kAny,
                      std::chrono::milliseconds limit = std::chrono::seconds(20));

// Yields until the thread has spent cpu of processor time since the call began (work that runs on
// that thread, such as an in-process statement, is under way); false when the limit passes first.
bool WaitUntilBusy(pthread_t thread, std::chrono::milliseconds cpu,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tessary::waits
