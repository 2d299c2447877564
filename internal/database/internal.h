// What the service's source files share; not part of the package's interface.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/database/database.h"
#include "internal/driver/driver.h"
#include "internal/telemetry/telemetry.h"

namespace tessary::platform::sql {
class DB;
}  // namespace tessary::platform::sql

namespace tessary::database {

// s without leading and trailing white space.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Every keyring call ends within this time, also while the caller has no deadline of its own.
inline constexpr std::chrono::seconds kVaultCallTimeout{10};

inline Context VaultContext(const Context& ctx) { return ctx.WithTimeout(kVaultCallTimeout); }

// An open SSH tunnel of a session.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Closes the listener and the SSH connection; later calls do nothing.
  virtual void Close() = 0;
};

struct TunnelOpened {
  std::shared_ptr<Tunnel> tunnel;  // null when the connection asks for none
  driver::Connection conn;         // the connection to open, pointed at the tunnel
};

// Opens the connection's SSH tunnel when its ssh part is enabled.
Result<TunnelOpened> StartTunnel(const Context& ctx, const driver::Connection& conn);

// The stash around one write: the context to write under and the call that reports its outcome.
struct StashScope {
  Context ctx;
  std::function<void(const std::optional<Error>&)> finish;
};

// The change that one statement run with the stash on makes (its schema and table), or the
// reason the stash cannot take it.
Result<driver::Change> StashStatementChange(std::string_view dialect, std::string_view sql,
                                            std::string_view default_schema);

namespace detail {

// The refusal of work that arrives once the service is closing.
Error ShuttingDown();

// A session the service keeps for a connection, with the tunnel it runs through. Closed when
// the last holder lets go.
struct KeptSession {
  std::shared_ptr<driver::Session> session;
  std::shared_ptr<Tunnel> tunnel;
  Context life;       // ended when the service drops the session
  CancelFunc retire;  // ends life
  ~KeptSession();
};

// Ends every lease of each session and lets go of them. Never called with mu_ held: the
// cancellations reach the engines' interrupt callbacks.
void Retire(std::vector<std::shared_ptr<KeptSession>>& kept, const Error& cause);

// One opening lock per connection, waited for within the caller's context.
struct OpeningLock {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  int waiting = 0;  // callers waiting for the holder

  Status Lock(const Context& ctx);
  void Unlock();
  // Blocks until n callers wait (tests).
  void AwaitWaiting(int n);
};

// Internal states of a service the tests wait on.
struct ServiceProbe {
  // Blocks until n callers wait for the opening of connection id's session.
  static void AwaitOpeningWaiters(Service& service, const std::string& id, int n);
};

struct Tracked {
  CancelFunc cancel;
  Error cancelled = QueryCancelled();  // what the operation says when the user cancels it
  driver::Process process;
  uint64_t order = 0;  // keeps operations tracked at the same instant in tracking order
};

// A query stream with what only the service sees; guarded by the service's mu_.
struct StreamState {
  std::string id;
  QueryStream view;
  CancelFunc cancel;  // ends the stream's context
  int64_t page_size = 0;
  std::shared_ptr<StreamRows> rows;                           // the rows of view.result
  const std::vector<driver::Column>* seen_columns = nullptr;  // the list last copied into view
  uint64_t deadline_timer = 0;
  // Emits times kOneEmit plus the rows published, stored by the emitting side only (not guarded
  // by mu_): view.version counts the end alone.
  std::atomic<uint64_t> emitted{0};
};
inline constexpr uint64_t kOneEmit = uint64_t{1} << 32;  // above any page size

// A backup job with what only the service sees; guarded by the service's mu_.
struct BackupState {
  BackupJob view;
  std::string connection_id;
  Context ctx;        // the job context
  CancelFunc cancel;  // ends it
};

// A stash entry with the moment it expires on the service's clock; guarded by the service's mu_.
struct StashState {
  StashEntry view;  // sql is left empty: it is joined from texts when listed
  // The restoring text of each capture in the order filed; listed latest first. Kept apart so
  // that filing a capture does not move the text of the earlier ones.
  std::vector<std::string> texts;
  std::size_t bytes = 0;  // of all texts
  std::chrono::steady_clock::time_point expires;
};

// A descriptor of an export's temporary file, locked for as long as the job keeps the file: a
// start-up finds the spools of a running program locked and removes only the others.
class SpoolLock {
 public:
  SpoolLock() = default;
  explicit SpoolLock(int fd) : fd_(fd) {}
  SpoolLock(const SpoolLock&) = delete;
  SpoolLock& operator=(const SpoolLock&) = delete;
  ~SpoolLock() { Release(); }
  void Release();

 private:
  int fd_ = -1;
};

// An export job with what only the service sees; guarded by the service's mu_.
struct ExportState {
  ExportJob view;
  std::string path;   // the temporary file
  CancelFunc cancel;  // ends the job's context
  std::unique_ptr<SpoolLock> lock;
};

}  // namespace detail

// Whether path is the temporary file of an export that a running program still keeps.
bool SpoolInUse(const std::string& path);

// Calls a cancel function when the scope ends, however it ends.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

struct Service::OpenedPool {
  std::shared_ptr<driver::Session> session;
  platform::sql::DB* db = nullptr;  // owned by the session
  ~OpenedPool();
};

// Closes a session opened for one use, then its tunnel.
void CloseOpened(const std::shared_ptr<driver::Session>& session,
                 const std::shared_ptr<Tunnel>& tunnel);

}  // namespace tessary::database
