// SSH tunnels over libssh. The dial runs on the caller's thread in blocking mode; once it has
// authenticated, the session belongs to the tunnel's one event loop, which accepts local
// connections and forwards each through a direct TCP channel. libssh sessions are not
// thread-safe, so nothing else touches the session after the dial.
#include "internal/database/tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/platform/net/stream.h"
#include "internal/platform/sshconfig/knownhosts.h"

namespace tessary::database {

namespace {

using namespace std::chrono_literals;
namespace sshconfig = platform::sshconfig;
namespace net = platform::net;

// One deadline for the whole TCP dial across every resolved address, not for each one: DialTCP
// sets it once and each later address gets only what is left of it.
constexpr auto kDialTimeout = 8s;
// Bounds the handshake with authentication included; SSHDial derives a context with it whose end
// shuts the sockets down under libssh.
constexpr auto kHandshakeTimeout = 10s;
constexpr auto kAgentTimeout = 5s;
// Given to libssh as SSH_OPTIONS_TIMEOUT, the limit of each blocking step, which is below the 10
// second bound on the whole handshake.
constexpr long kHandshakeStepSeconds = 8;
// AuthenticatePassword answers at most this many rounds; a server still asking after the last one
// gets SSH_AUTH_DENIED.
constexpr int kKbdintRounds = 16;  // a server asking again and again is refused
// Size of the stack buffer in Pump, and so the most that one forward holds unsent in each
// direction.
constexpr std::size_t kCopyBuffer = 64 * 1024;

// The host-key algorithms offered, the same whatever the known-hosts file lists, so a pinned
// fingerprint and a fingerprint-only dial see the same key.
constexpr char kHostKeyAlgorithms[] =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
    "rsa-sha2-512,rsa-sha2-256";

// A failed handshake or login, naming the server.
Error HandshakeError(const Error& cause, const std::string& address) {
  // The cause is kept under the wrap; failed in SSHDial may then attach the host key's fingerprint
  // as a detail.
  return Error::Wrap(cause, fmt::format("could not open the SSH connection to {}", address));
}

// A host with a colon is taken as an IPv6 literal and bracketed: "::1" and 22 give "[::1]:22",
// "db.local" and 22 give "db.local:22". Used for messages only.
std::string HostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// ssh_init runs once per process, before any session is made; concurrent first dials all wait in
// call_once until it has run.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// libssh never closes a descriptor it was given: the session's owner does, after freeing it.
struct SessionFree {
  // The socket given through SSH_OPTIONS_FD, or -1; it is closed only after ssh_disconnect and
  // ssh_free, so it stays open while libssh still uses it.
  int fd = -1;
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
    if (fd >= 0) ::close(fd);
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

// A descriptor closed with its owner unless handed on.
class Fd {
 public:
  // Move-only owner: the move operations leave the source at -1, so exactly one Fd closes a given
  // descriptor.
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  // Hands the descriptor off without closing it; the caller owns it from then on.
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Adds one to the eventfd counter, making it readable for poll; the write's result is ignored.
void Signal(int event_fd) {
  uint64_t one = 1;
  (void)!::write(event_fd, &one, sizeof one);
}

// Reads until read fails, which on this non-blocking eventfd means the counter is zero again and
// poll stops reporting it.
void Drain(int event_fd) {
  uint64_t n;
  while (::read(event_fd, &n, sizeof n) > 0) {
  }
}

// Waits for a non-blocking connect on fd to finish, within timeout, ending early when ctx ends.
// Gives 0, the connect's errno, or ETIMEDOUT; ECANCELED when ctx ended.
int AwaitConnect(const Context& ctx, int fd, SteadyClock::duration timeout) {
  // A private eventfd for this wait, which the cancel callback signals so that poll wakes on the
  // socket or the context's end. reg is declared after wake, so it is destroyed first and the
  // registration ends before the descriptor closes.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return errno;
  int wake_fd = wake.get();
  auto reg = ctx.OnCancel([wake_fd] { Signal(wake_fd); });
  auto until = SteadyClock::now() + timeout;
  while (true) {
    // Recomputed on each pass, so a poll cut short by EINTR never extends the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    // A millisecond is added for what the truncating cast dropped: with 1.7 ms left the cast gives
    // 1 and poll waits 2 ms.
    int n = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Checked before the socket, so when both are ready the context's end wins and gives
    // ECANCELED.
    if (fds[1].revents) return ECANCELED;
    // POLLOUT, POLLERR or POLLHUP all mean the connect has finished; SO_ERROR then gives 0 on
    // success or the connect's errno.
    if (fds[0].revents) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
      return err;
    }
  }
}

// A TCP connection to host:port within 8 seconds (and the context), non-blocking.
Result<Fd> DialTCP(const Context& ctx, const std::string& host, int64_t port,
                   const std::string& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  // The port goes in as the service text so getaddrinfo sets it in every address it returns.
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Fail(net::LookupFailed(address, host, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  auto until = SteadyClock::now() + kDialTimeout;
  // The reason reported when every address fails: the errno of the last failed socket or connect.
  int last = ECONNREFUSED;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (auto err = ctx.Err()) return Fail(*err);
    Fd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      last = errno;
      continue;
    }
    int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    // Later addresses get only what remains of the shared 8 seconds; if none remains, AwaitConnect
    // gives ETIMEDOUT at once.
    if (err == EINPROGRESS) err = AwaitConnect(ctx, fd.get(), until - SteadyClock::now());
    // ECANCELED comes only from the context's end; its own error is reported, with kCanceled when
    // it gives none.
    if (err == ECANCELED) return Fail(ctx.Err().value_or(kCanceled));
    if (err == 0) {
      int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    last = err;
    // A timeout means the shared deadline is spent, so no later address is tried; any other error
    // moves on to the next one.
    if (err == ETIMEDOUT) break;
  }
  if (last == ETIMEDOUT) return Fail(net::DialTimedOut(address));
  return Fail(net::DialFailed(address, net::SystemReason(last)));
}

// The agent's socket, connected within 5 seconds.
Result<Fd> DialAgent() {
  // An unset and an empty SSH_AUTH_SOCK fail the same way.
  const char* path = std::getenv("SSH_AUTH_SOCK");
  if (!path || !*path) return Fail(Error::Wrap(Error("SSH_AUTH_SOCK is not set"), "SSH agent"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL, so a path as long as sun_path is refused; this
  // keeps the strcpy below within the array.
  if (std::strlen(path) >= sizeof addr.sun_path) {
    return Fail(Error::Wrap(net::DialFailed(path, "the socket path is too long"), "SSH agent"));
  }
  std::strcpy(addr.sun_path, path);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail(Error::Wrap(OsError("socket", path, errno), "SSH agent"));
  int err = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  // A non-blocking Unix-socket connect may give EAGAIN as well as EINPROGRESS; both wait, bounded
  // only by the 5 seconds since the background context never ends.
  if (err == EINPROGRESS || err == EAGAIN) {
    err = AwaitConnect(Context::Background(), fd.get(), kAgentTimeout);
  }
  if (err != 0) {
    Error failed =
        err == ETIMEDOUT ? net::DialTimedOut(path) : net::DialFailed(path, net::SystemReason(err));
    return Fail(Error::Wrap(failed, "SSH agent"));
  }
  return fd;
}

Result<KeyPtr> LoadPrivateKey(const driver::SSHOptions& opts) {
  // A leading ~ is expanded first; an empty passphrase is passed as none, and the error text then
  // says the key may be encrypted.
  std::string path = driver::ExpandHome(opts.key_path);
  auto text = ReadFile(path);
  if (!text) return Fail(Error::Wrap(text.error(), "SSH private key"));
  ssh_key key = nullptr;
  const char* passphrase = opts.passphrase.empty() ? nullptr : opts.passphrase.c_str();
  if (ssh_pki_import_privkey_base64(text->c_str(), passphrase, nullptr, nullptr, &key) != SSH_OK) {
    const char* why = passphrase ? "cannot decode the key (unsupported format or wrong passphrase)"
                                 : "cannot decode the key (unsupported format, or it is "
                                   "encrypted and no passphrase was given)";
    return Fail(Error::Wrap(Error(why), "SSH private key"));
  }
  return KeyPtr(key);
}

std::string FingerprintOf(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  // SHA-256 of the public key as "SHA256:" followed by unpadded base64; an empty string when
  // libssh cannot hash the key.
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK) return {};
  std::string text =
      "SHA256:" + sshconfig::Base64Unpadded(std::string_view(reinterpret_cast<char*>(hash), len));
  ssh_clean_pubkey_hash(&hash);
  return text;
}

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  // Sizes are compared first, then CRYPTO_memcmp compares the bytes in a time that does not depend
  // on where they first differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The host-key rule: the pinned fingerprint when one is set, else the known-hosts file.
Status CheckHostKey(ssh_key key, const std::string& fingerprint, const driver::SSHOptions& opts) {
  // A pinned fingerprint decides alone: when one is set the known-hosts file is not read at all.
  if (!opts.fingerprint.empty()) {
    if (ConstantTimeEqual(opts.fingerprint, fingerprint)) return {};
    return Fail(
        Errorf("SSH host key changed: expected {}, received {}", opts.fingerprint, fingerprint));
  }
  // Otherwise ~/.ssh/known_hosts must list this key under the name KnownHostName gives for the
  // host and port; no home folder or a failed export counts as not vouched.
  char* blob = nullptr;
  bool vouched = false;
  if (ssh_pki_export_pubkey_base64(key, &blob) == SSH_OK) {
    std::string home = HomeFolder();
    vouched = !home.empty() &&
              sshconfig::KnownHostsVouch(home + "/.ssh/known_hosts",
                                         sshconfig::KnownHostName(opts.host, opts.port), blob);
    ssh_string_free_char(blob);
  }
  if (vouched) return {};
  return Fail(Errorf(
      "SSH host key is not trusted: {}. Verify and trust the fingerprint in connection settings",
      fingerprint));
}

std::string LibraryError(ssh_session s, std::string_view fallback) {
  // ssh_get_error's text, or the fallback when libssh gives none or an empty one.
  const char* text = ssh_get_error(s);
  return text && *text ? std::string(text) : std::string(fallback);
}

Error HandshakeTimedOut() {
  // The seconds in the message come from kHandshakeTimeout, so it reads 10.
  return Errorf("the server did not complete the login within {} seconds",
                std::chrono::duration_cast<std::chrono::seconds>(kHandshakeTimeout).count());
}

// A refused login in words: who, with what, and what the server would take.
Error LoginRefused(ssh_session s, const std::string& user, const std::string& method) {
  // The methods the server offered after the refusal; each known bit adds a name, e.g. "… with the
  // private key (it accepts: publickey, password)". With none offered the parenthesis is left out.
  const int offered = ssh_userauth_list(s, nullptr);
  std::vector<std::string_view> names;
  if (offered & SSH_AUTH_METHOD_PUBLICKEY) names.push_back("publickey");
  if (offered & SSH_AUTH_METHOD_PASSWORD) names.push_back("password");
  if (offered & SSH_AUTH_METHOD_INTERACTIVE) names.push_back("keyboard-interactive");
  if (offered & SSH_AUTH_METHOD_HOSTBASED) names.push_back("hostbased");
  if (offered & SSH_AUTH_METHOD_GSSAPI_MIC) names.push_back("gssapi-with-mic");
  std::string text =
      fmt::format("the server refused the login of user \"{}\" with {}", user, method);
  if (!names.empty()) text += fmt::format(" (it accepts: {})", fmt::join(names, ", "));
  return Error(std::move(text));
}

int AuthenticatePassword(ssh_session s, const std::string& password) {
  // Password authentication first; success and error end here, and any other answer falls through
  // to keyboard-interactive.
  int rc = ssh_userauth_password(s, nullptr, password.c_str());
  if (rc == SSH_AUTH_SUCCESS || rc == SSH_AUTH_ERROR) return rc;
  // Keyboard-interactive: every question of every challenge gets the password.
  rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  for (int round = 0; rc == SSH_AUTH_INFO && round < kKbdintRounds; ++round) {
    int prompts = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < prompts; ++i) {
      if (ssh_userauth_kbdint_setanswer(s, i, password.c_str()) < 0) return SSH_AUTH_ERROR;
    }
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  // A server still asking after the last round is treated as a refusal; any other code passes
  // through unchanged.
  return rc == SSH_AUTH_INFO ? SSH_AUTH_DENIED : rc;
}

struct Dialed {
  SessionPtr session;  // null in fingerprint-only mode
  std::string fingerprint;
};

// Completes the settings, dials, checks the host key and (unless fingerprint_only) authenticates.
Result<Dialed> SSHDial(const Context& ctx, bool fingerprint_only, driver::SSHOptions opts) {
  InitLibrary();
  // The ssh-config answers are filled in before the checks, so an alias with a HostName and Port
  // passes them.
  opts = SSHSettings(std::move(opts));
  if (opts.host.empty() || opts.port < 1 || opts.port > 65535) {
    return Fail("SSH host and valid port are required");
  }
  // An empty auth means password. The key is loaded and the agent dialed before any network
  // traffic, so a bad key or missing agent fails without reaching the server.
  std::string auth = opts.auth.empty() ? "password" : opts.auth;
  KeyPtr key;
  Fd agent;
  if (!fingerprint_only) {
    if (auth == "key") {
      key = TRY(LoadPrivateKey(opts));
    } else if (auth == "agent") {
      agent = TRY(DialAgent());
    } else if (auth != "password") {
      return Fail("choose SSH password, key, or agent authentication");
    }
  }
  std::string address = HostPort(opts.host, opts.port);
  Fd tcp = TRY(DialTCP(ctx, opts.host, opts.port, address));

  // The whole handshake, authentication included, ends within 10 seconds; ending the caller's
  // context ends it too. Both shut the connection (and the agent's) down under libssh's feet.
  auto hs_ctx = ctx.WithTimeout(kHandshakeTimeout);
  // Plain copies, since tcp's descriptor moves into the session below. The callback shuts the
  // sockets down rather than closing them, so the numbers stay valid while libssh still holds
  // them.
  int tcp_fd = tcp.get(), agent_fd = agent.get();
  // abort is released on every way out below, the failure lambda and both successes, before the
  // descriptors can be closed.
  auto abort = hs_ctx.OnCancel([tcp_fd, agent_fd] {
    ::shutdown(tcp_fd, SHUT_RDWR);
    if (agent_fd >= 0) ::shutdown(agent_fd, SHUT_RDWR);
  });

  Dialed out;
  ssh_session raw = ssh_new();
  if (!raw) return Fail("ssh: cannot make a session");
  // Released before SessionPtr takes it, so from here every return, early ones included, closes it
  // exactly once through SessionFree.
  socket_t given = tcp.Release();  // closed with the session from here on
  SessionPtr s(raw, SessionFree{given});
  // no turns off SSH_OPTIONS_PROCESS_CONFIG, so libssh reads no ssh config of its own and only the
  // settings from SSHSettings apply.
  bool no = false;
  long step = kHandshakeStepSeconds;
  int port = static_cast<int>(opts.port);
  ssh_options_set(raw, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(raw, SSH_OPTIONS_HOST, opts.host.c_str());
  ssh_options_set(raw, SSH_OPTIONS_PORT, &port);
  if (!opts.username.empty()) ssh_options_set(raw, SSH_OPTIONS_USER, opts.username.c_str());
  // libssh's own known-hosts files are empty; the host key is judged only by CheckHostKey.
  ssh_options_set(raw, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(raw, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(raw, SSH_OPTIONS_HOSTKEYS, kHostKeyAlgorithms);
  ssh_options_set(raw, SSH_OPTIONS_TIMEOUT, &step);
  // libssh uses the connected socket instead of dialing again.
  ssh_options_set(raw, SSH_OPTIONS_FD, &given);

  // The fingerprint of a host key seen before the failure travels with it, so that the user can
  // trust it from the answer.
  auto failed = [&](Error cause) -> Result<Dialed> {
    // The abort is released first. The caller's context ending outranks everything; a spent
    // handshake deadline then replaces libssh's message, which would only tell of the socket it
    // saw shut down.
    abort.Release();
    if (auto err = ctx.Err()) return Fail(*err);
    if (hs_ctx.Err()) cause = HandshakeTimedOut();
    Error err = HandshakeError(cause, address);
    if (!out.fingerprint.empty()) {
      err.SetDetail(std::make_shared<const SSHHostKey>(SSHHostKey{out.fingerprint}));
    }
    return Fail(std::move(err));
  };

  if (ssh_connect(raw) != SSH_OK) return failed(Error(LibraryError(raw, "connection failed")));
  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(raw, &server_key) != SSH_OK) {
    return failed(Error(LibraryError(raw, "no host key")));
  }
  KeyPtr host_key(server_key);
  // Taken before the host-key check, so a refused or untrusted key's fingerprint travels with the
  // failure and can be trusted from it.
  out.fingerprint = FingerprintOf(server_key);
  if (fingerprint_only) {
    // The session is dropped here, and SessionFree disconnects it and closes the socket; only the
    // fingerprint is returned.
    abort.Release();
    return out;  // "fingerprint collected": no authentication is attempted
  }
  if (auto st = CheckHostKey(server_key, out.fingerprint, opts); !st) return failed(st.error());

  int rc = SSH_AUTH_DENIED;
  std::string method;
  if (auth == "key") {
    method = "the private key";
    rc = ssh_userauth_publickey(raw, nullptr, key.get());
  } else if (auth == "agent") {
    method = "the agent's keys";
    // If libssh refuses the socket, rc stays SSH_AUTH_DENIED and the refusal message follows.
    if (ssh_set_agent_socket(raw, agent.get()) == SSH_OK) {
      agent.Release();  // the session closes it
      rc = ssh_userauth_agent(raw, nullptr);
      ::shutdown(agent_fd, SHUT_RDWR);  // the agent is done with once the dial ends
    }
  } else {
    method = "the password (password and keyboard-interactive)";
    rc = AuthenticatePassword(raw, opts.password);
  }
  // A partial success, which needs a further method, counts as refused too: no second method is
  // tried.
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
    return failed(LoginRefused(raw, opts.username, method));
  }
  if (rc != SSH_AUTH_SUCCESS) {
    return failed(Errorf("logging in as \"{}\" failed: {}", opts.username,
                         LibraryError(raw, "the connection ended")));
  }
  // A login that succeeded still fails when the caller's context or the 10 second deadline ended
  // during its last step.
  abort.Release();
  if (auto err = ctx.Err()) return Fail(*err);
  if (hs_ctx.Err()) return Fail(HandshakeError(HandshakeTimedOut(), address));
  out.session = std::move(s);
  return out;
}

// One forwarded local connection and its channel.
struct Forward {
  Fd local;
  // Null once End has freed the channel.
  ssh_channel channel = nullptr;
  // Set when ssh_channel_open_forward has succeeded; until then Pump only retries the open.
  bool open = false;
  // The local client ended or failed; what was read is still written to the channel, then the
  // forward ends.
  bool local_eof = false;
  // Marks the forward to be ended and removed from the list on the loop's next pass.
  bool done = false;
  bool dirty = true;  // libssh saw something for the channel: look at it again
  // The poll events now registered for the local descriptor in event_, 0 when none.
  short registered = 0;
  // The client's port, given to the server as the channel's originator.
  int origin_port = 0;
  // One chunk read from the channel and how much of it has been sent; the next read waits until
  // all of it is sent.
  std::string to_local;
  std::size_t to_local_at = 0;
  std::string to_channel;
  std::size_t to_channel_at = 0;
  // libssh keeps the address of this struct, so it must outlive the channel's registration; End
  // removes it first.
  ssh_channel_callbacks_struct callbacks{};
};

// Returning 0 from the data callback consumes nothing, so the data stays in the channel for Pump's
// ssh_channel_read_nonblocking.
int MarkDirty(Forward* f) {
  f->dirty = true;
  return 0;
}

class SSHTunnel final : public Tunnel {
 public:
  // The loop thread starts here; from now on only Run touches the session.
  SSHTunnel(SessionPtr session, Fd listener, Fd wake, std::string target_host, int target_port)
      : session_(std::move(session)),
        listener_(std::move(listener)),
        wake_(std::move(wake)),
        target_host_(std::move(target_host)),
        target_port_(target_port) {
    loop_ = std::thread([this] { Run(); });
  }
  ~SSHTunnel() override { Close(); }

  // Runs once: stop_ is set, the eventfd wakes the poll and the thread is joined. Concurrent
  // callers wait in call_once until the join ends.
  void Close() override {
    std::call_once(once_, [this] {
      stop_.store(true);
      Signal(wake_.get());
      if (loop_.joinable()) loop_.join();
    });
  }

 private:
  // The local sockets and the listener are registered only to wake the poll; Accept and Pump do
  // the work.
  static int Noop(socket_t, int, void*) { return 0; }
  // Drained so one Signal does not keep the poll ready forever.
  static int OnWake(socket_t fd, int, void*) {
    Drain(fd);
    return 0;
  }

  void Run() {
    ssh_session s = session_.get();
    // Non-blocking from here: every call on the session may give SSH_AGAIN.
    ssh_set_blocking(s, 0);
    event_ = ssh_event_new();
    ssh_event_add_session(event_, s);
    ssh_event_add_fd(event_, wake_.get(), POLLIN, OnWake, nullptr);
    ssh_event_add_fd(event_, listener_.get(), POLLIN, Noop, nullptr);
    bool session_in_event = true;
    while (!stop_.load()) {
      bool again = true;
      // At most 64 passes of accept and pump before polling, so a forward that always moves data
      // still lets libssh's poll run.
      for (int spins = 0; again && spins < 64 && !stop_.load(); ++spins) {
        again = Accept();
        for (auto& f : forwards_) {
          f.dirty = false;
          again |= Pump(f);
        }
        // Done forwards are ended and erased; list erasure leaves the other forwards' callback
        // addresses in place.
        forwards_.remove_if([this](Forward& f) {
          if (f.done) End(f);
          return f.done;
        });
        // A callback fired during another forward's Pump may mark an earlier one dirty after it
        // was cleared; that asks for another pass.
        for (auto& f : forwards_) again |= f.dirty;
      }
      bool opening = false;
      for (auto& f : forwards_) {
        Register(f);
        opening |= !f.open;
      }
      // A channel's open confirmation has no callback of its own: look again soon.
      ssh_event_dopoll(event_, again ? 0 : opening ? 5 : -1);
      // Once the SSH connection is gone the session leaves the event once, every forward is ended,
      // and connected_ makes Accept close new clients at once; the tunnel stays until Close.
      if (session_in_event && !ssh_is_connected(s)) {
        ssh_event_remove_session(event_, s);
        session_in_event = false;
        for (auto& f : forwards_) f.done = true;
      }
      connected_ = session_in_event;
    }
    // Closing: the listener first, then every forwarded connection, then the SSH connection.
    ssh_event_remove_fd(event_, listener_.get());
    listener_.Reset();
    for (auto& f : forwards_) End(f);
    forwards_.clear();
    if (session_in_event) ssh_event_remove_session(event_, s);
    ssh_event_remove_fd(event_, wake_.get());
    ssh_event_free(event_);
    session_.reset();
  }

  // Accepts until accept4 fails, normally with EAGAIN on the non-blocking listener; true when any
  // client came, even one closed at once.
  bool Accept() {
    bool any = false;
    while (true) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return any;
      any = true;
      Fd local(fd);
      // local goes out of scope at continue and closes the client's socket.
      if (!connected_) continue;  // the SSH connection is gone: the client sees a close
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ssh_channel channel = ssh_channel_new(session_.get());
      // A failed channel closes the client the same way.
      if (!channel) continue;
      Forward& f = forwards_.emplace_back();
      f.local = std::move(local);
      f.channel = channel;
      // The listener is IPv4 loopback only, so the peer is always a sockaddr_in.
      f.origin_port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
      ssh_callbacks_init(&f.callbacks);
      f.callbacks.userdata = &f;
      f.callbacks.channel_data_function = [](ssh_session, ssh_channel, void*, uint32_t, int,
                                             void* u) {
        return MarkDirty(static_cast<Forward*>(u));
      };
      f.callbacks.channel_eof_function = [](ssh_session, ssh_channel, void* u) {
        MarkDirty(static_cast<Forward*>(u));
      };
      f.callbacks.channel_close_function = [](ssh_session, ssh_channel, void* u) {
        MarkDirty(static_cast<Forward*>(u));
      };
      f.callbacks.channel_write_wontblock_function = [](ssh_session, ssh_channel, uint32_t,
                                                        void* u) {
        return MarkDirty(static_cast<Forward*>(u));
      };
      ssh_set_channel_callbacks(channel, &f.callbacks);
    }
  }

  // Moves what can be moved without waiting; true when anything changed.
  bool Pump(Forward& f) {
    // Order of work: open the channel, move channel data to the client, then client data to the
    // channel.
    if (f.done) return false;
    bool progress = false;
    if (!f.open) {
      // Non-blocking: SSH_AGAIN until the server confirms, and each pass of the loop asks again.
      int rc = ssh_channel_open_forward(f.channel, target_host_.c_str(), target_port_, "127.0.0.1",
                                        f.origin_port);
      // No progress is reported, so the loop falls to the 5 ms poll instead of spinning.
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) {
        f.done = true;  // the engine client sees its connection closed
        return true;
      }
      f.open = true;
      progress = true;
    }
    char buf[kCopyBuffer];
    // Channel to local connection.
    while (true) {
      // The pending chunk is sent before the channel is read again, which holds at most one chunk
      // per direction.
      if (f.to_local_at < f.to_local.size()) {
        ssize_t n = ::send(f.local.get(), f.to_local.data() + f.to_local_at,
                           f.to_local.size() - f.to_local_at, MSG_NOSIGNAL);
        if (n > 0) {
          f.to_local_at += static_cast<std::size_t>(n);
          progress = true;
          continue;
        }
        // The client's socket is full: Register then asks for POLLOUT.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        // Any other failure means the client is gone.
        f.done = true;
        return true;
      }
      int n = ssh_channel_read_nonblocking(f.channel, buf, sizeof buf, 0);
      if (n > 0) {
        f.to_local.assign(buf, static_cast<std::size_t>(n));
        f.to_local_at = 0;
        progress = true;
        continue;
      }
      // A read of 0 on an open channel only means nothing has arrived; an error, EOF or close ends
      // the forward.
      if (n < 0 || ssh_channel_is_eof(f.channel) || ssh_channel_is_closed(f.channel)) {
        f.done = true;  // the far side ended: so does the whole forwarded connection
        return true;
      }
      break;
    }
    // Local connection to channel.
    while (true) {
      if (f.to_channel_at < f.to_channel.size()) {
        int n = ssh_channel_write(f.channel, f.to_channel.data() + f.to_channel_at,
                                  static_cast<uint32_t>(f.to_channel.size() - f.to_channel_at));
        if (n > 0) {
          f.to_channel_at += static_cast<std::size_t>(n);
          progress = true;
          continue;
        }
        // Zero bytes written means the window is spent; the write-won't-block callback marks the
        // forward dirty again.
        if (n == 0) break;  // no window: wait for the server
        f.done = true;
        return true;
      }
      // Checked only once the pending chunk is written, so the client's last data reaches the
      // channel before the end.
      if (f.local_eof) {
        f.done = true;
        return true;
      }
      // Reads no more than the window allows: a 10000-byte window reads 10000 bytes though buf
      // holds 65536.
      uint32_t window = ssh_channel_window_size(f.channel);
      if (window == 0) break;
      ssize_t n = ::recv(f.local.get(), buf, std::min<std::size_t>(window, sizeof buf), 0);
      if (n > 0) {
        f.to_channel.assign(buf, static_cast<std::size_t>(n));
        f.to_channel_at = 0;
        progress = true;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      // recv of 0 is the client's EOF; any other error ends it the same way.
      f.local_eof = true;  // ended or failed: send what was read, then end
      progress = true;
    }
    return progress;
  }

  // Watches the local connection for what the forward can take now.
  void Register(Forward& f) {
    // POLLIN only when the forward could take more, so otherwise the client's data waits in the
    // kernel; POLLOUT while a chunk to the client is pending.
    short want = 0;
    if (f.open && !f.local_eof && f.to_channel_at >= f.to_channel.size() &&
        ssh_channel_window_size(f.channel) > 0) {
      want |= POLLIN;
    }
    if (f.to_local_at < f.to_local.size()) want |= POLLOUT;
    // Unchanged events need no call; a change removes the old registration and adds the new one.
    if (want == f.registered) return;
    if (f.registered) ssh_event_remove_fd(event_, f.local.get());
    if (want) ssh_event_add_fd(event_, f.local.get(), want, Noop, nullptr);
    f.registered = want;
  }

  void End(Forward& f) {
    // The local socket leaves the event before it is closed, then the callbacks leave the channel
    // before it is freed.
    if (f.registered) ssh_event_remove_fd(event_, f.local.get());
    f.registered = 0;
    f.local.Reset();
    if (f.channel) {
      ssh_remove_channel_callbacks(f.channel, &f.callbacks);
      // A close is sent only while the connection still exists; the channel is freed either way.
      if (ssh_is_connected(session_.get())) ssh_channel_close(f.channel);
      ssh_channel_free(f.channel);
      f.channel = nullptr;
    }
  }

  SessionPtr session_;
  Fd listener_;
  Fd wake_;
  std::string target_host_;
  int target_port_;
  ssh_event event_ = nullptr;
  std::list<Forward> forwards_;  // stable addresses: libssh holds pointers to the callbacks
  // Read and written only on the loop thread.
  bool connected_ = true;
  // Set by Close from another thread, read by the loop.
  std::atomic<bool> stop_{false};
  std::once_flag once_;
  std::thread loop_;
};

// A listener on a free port of 127.0.0.1.
Result<std::pair<Fd, int>> ListenLoopback() {
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. failed reads errno
  // when called, so it must directly follow the failing call.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  auto failed = [] {
    return Fail(net::ListenFailed("127.0.0.1 for the SSH tunnel", net::SystemReason(errno)));
  };
  if (fd.get() < 0) return failed();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(fd.get(), SOMAXCONN) < 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    return failed();
  }
  return std::pair<Fd, int>{std::move(fd), ntohs(addr.sin_port)};
}

}  // namespace

// Config answers are looked up by the host as given, the alias; fields already set win over the
// config.
driver::SSHOptions SSHSettings(driver::SSHOptions opts, const sshconfig::Config& config) {
  const std::string alias = opts.host;
  if (std::string name = config.Answer(alias, "HostName"); !name.empty()) opts.host = name;
  if (opts.port == 0) {
    std::string text = config.Answer(alias, "Port");
    int64_t port = 0;
    bool digits =
        !text.empty() && text.size() <= 6 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    // At most six digits, so stoll cannot overflow; "2222" gives 2222, while "ssh", "" or "0" give
    // 22. A value like "99999" passes here and SSHDial refuses it.
    if (digits) port = std::stoll(text);
    opts.port = port == 0 ? 22 : port;
  }
  if (opts.username.empty()) {
    // Then $USER; if both are empty no user is set on the session.
    opts.username = config.Answer(alias, "User");
    if (opts.username.empty()) {
      const char* user = std::getenv("USER");
      opts.username = user ? user : "";
    }
  }
  if (opts.key_path.empty() && opts.auth == "key") {
    opts.key_path = config.Answer(alias, "IdentityFile");
  }
  return opts;
}

driver::SSHOptions SSHSettings(driver::SSHOptions opts) {
  return SSHSettings(std::move(opts), sshconfig::UserConfig());
}

// Dials without authenticating; the host key is not checked, so it is returned whether pinned,
// known or not.
Result<std::string> SSHFingerprint(const Context& ctx, const driver::SSHOptions& opts) {
  auto dialed = TRY(SSHDial(ctx, true, opts));
  return dialed.fingerprint;
}

Result<TunnelOpened> StartTunnel(const Context& ctx, const driver::Connection& conn) {
  // Without SSH the connection is returned unchanged, with no tunnel.
  if (!conn.ssh.enabled) return TunnelOpened{nullptr, conn};
  auto dialed = TRY(SSHDial(ctx, false, conn.ssh));
  // The listener is made after the dial, so a failed dial leaves no listener behind.
  auto [listener, port] = TRY(ListenLoopback());
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return Fail(OsError("eventfd", "", errno));
  TunnelOpened out;
  // The engine's host and port, as reached from the SSH server.
  out.tunnel = std::make_shared<SSHTunnel>(std::move(dialed.session), std::move(listener),
                                           std::move(wake), conn.host, static_cast<int>(conn.port));
  out.conn = conn;
  // TLS to the engine still checks the name of the host the tunnel reaches.
  out.conn.server_name = conn.host;
  // The engine client dials the loopback listener instead of the engine.
  out.conn.host = "127.0.0.1";
  out.conn.port = port;
  return out;
}

}  // namespace tessary::database
