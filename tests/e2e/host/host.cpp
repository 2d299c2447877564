// The browser tests' host: the real App over the real workspace service (secrets in memory),
// serving a built page on 127.0.0.1 to a browser instead of the desktop window.
//
//   tessary-test-host --dist <folder> [--port <n>]
//
// The first line on standard output is the page's address. The page finds the shell's signs
// injected into index.html ({transport: "http", token, env}) and reaches it through:
//   POST /__tessary/call          {object, method, args}; header X-Tessary-Client: <token>
//   GET  /__tessary/events?client=<token>   the shell's events as server-sent events {name, data}
//   GET  /__tessary/environment   the system information
//   GET  /__tessary/calls         every bound call so far, in order: [{method, args}]
//   GET  /__tessary/control       what the scripted desktop saw: dialogs asked, clipboard, quits,
//                                 opened addresses
//   POST /__tessary/control       scripts it: {"dialogs": [path or "" (cancel) or {"error": msg}],
//                                 "clipboard": text, "clipboardUnavailable": bool,
//                                 "updates": {"manifest": url, "download": base, "ca": file}}
// Dialogs take the scripted answers in order and cancel once none is left. Quitting only counts:
// the host serves on until SIGTERM or SIGINT.
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.h"
#include "internal/base/files.h"
#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/database/memory_vault.h"
#include "internal/drivers/engines.h"
#include "internal/platform/desktop/calls.h"
#include "internal/platform/desktop/service.h"
#include "internal/telemetry/telemetry.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace desktop = tessary::platform::desktop;
using asio::ip::tcp;
using tessary::OrderedJson;
using tessary::Result;
using tessary::Status;

// The limit leaves headroom for a 32 MiB archive: Base64 grows it by 4/3 to about 42.7 MiB, under
// the 64 MiB (67,108,864 bytes) cap.
constexpr std::size_t kBodyLimit = 64 << 20;  // an archive of 32 MiB in Base64, with room

// The same object goes out on /__tessary/environment and in the `env` sign injected into
// index.html, so the two always agree.
const OrderedJson kEnvironment = {{"os", "linux"}, {"arch", "amd64"}, {"platform", "desktop"}};

// One connected event stream of a page.
struct EventClient {
  // Serialises writes to one stream: the header write in Events, each frame in Emit, and the close
  // that sets `open` to false.
  std::mutex mu;
  // Points at the socket that lives in the Events frame; it stays valid only while `open` is true,
  // which Events clears under `mu` before returning.
  tcp::socket* socket = nullptr;
  bool open = true;
};

// The desktop as the tests script it.
class ScriptedShell final : public tessary::app::Shell {
 public:
  explicit ScriptedShell(tessary::app::App& app) : app_(app) {}

  // ShouldQuit is asked before mu_ is taken, so the app's check runs without the shell's lock
  // held; either way only a counter moves and the process keeps serving.
  Status Quit() override {
    bool allowed = app_.ShouldQuit();
    std::lock_guard lock(mu_);
    (allowed ? quits_ : refused_quits_)++;
    return {};
  }

  // Each event becomes one server-sent-events frame, "data: <json>" ended by a blank line, and is
  // sent to every stream that is still open.
  void Emit(std::string_view name, const OrderedJson& data) override {
    OrderedJson event = {{"name", std::string(name)}, {"data", data}};
    std::string frame = "data: " + tessary::WriteJson(event) + "\n\n";
    std::list<std::shared_ptr<EventClient>> clients;
    {
      std::lock_guard lock(mu_);
      // The list is copied under mu_ and written outside it, so a slow socket cannot hold up
      // AddClient, RemoveClient or the other shell calls.
      clients = clients_;
    }
    for (auto& client : clients) {
      std::lock_guard lock(client->mu);
      if (!client->open) continue;
      beast::error_code ec;
      asio::write(*client->socket, asio::buffer(frame), ec);
      // A failed write marks the stream closed so later events skip it; Events still owns the
      // removal once its read ends.
      if (ec) client->open = false;
    }
  }

  // Filters are recorded with their names and patterns, so a test can check what the page asked
  // the open dialog to show.
  Result<std::string> OpenDialog(const desktop::OpenDialogOptions& options) override {
    OrderedJson filters = OrderedJson::array();
    for (const auto& f : options.filters)
      filters.push_back({{"name", f.name}, {"patterns", f.patterns}});
    return Answer({{"kind", "open"},
                   {"title", options.title},
                   {"chooseFiles", options.choose_files},
                   {"chooseFolders", options.choose_folders},
                   {"createFolders", options.create_folders},
                   {"filters", filters}});
  }

  Result<std::string> SaveDialog(const desktop::SaveDialogOptions& options) override {
    return Answer({{"kind", "save"},
                   {"title", options.title},
                   {"createFolders", options.create_folders},
                   {"fileName", options.file_name}});
  }

  Status SetClipboardText(std::string text) override {
    std::lock_guard lock(mu_);
    // Both directions fail while the test has scripted the clipboard as unavailable; the stored
    // text is kept and comes back once it is made available again.
    if (clipboard_unavailable_) return tessary::Fail("clipboard unavailable");
    clipboard_ = std::move(text);
    return {};
  }

  Result<std::string> ClipboardText() override {
    std::lock_guard lock(mu_);
    if (clipboard_unavailable_) return tessary::Fail("clipboard unavailable");
    return clipboard_;
  }

  Status OpenURL(std::string url) override {
    std::lock_guard lock(mu_);
    opened_.push_back(std::move(url));
    return {};
  }

  tessary::app::ShellWindow* Window() override { return nullptr; }

  void AddClient(std::shared_ptr<EventClient> client) {
    std::lock_guard lock(mu_);
    clients_.push_back(std::move(client));
  }
  void RemoveClient(const std::shared_ptr<EventClient>& client) {
    std::lock_guard lock(mu_);
    clients_.remove(client);
  }

  // Keys are applied one after another under mu_, so a bad "updates" returns an error after
  // earlier keys such as "dialogs" have already been applied.
  Status Script(const OrderedJson& j) {
    if (!j.is_object()) return tessary::Fail("want an object");
    std::lock_guard lock(mu_);
    if (auto it = j.find("dialogs"); it != j.end()) {
      if (!it->is_array()) return tessary::Fail("dialogs: want a list");
      // Answers are appended to those still queued, so several POSTs build up one queue in order.
      for (const auto& d : *it) dialogs_.push_back(d);
    }
    // Values of the wrong type for "clipboard" or "clipboardUnavailable" are ignored without an
    // error.
    if (auto it = j.find("clipboard"); it != j.end() && it->is_string()) clipboard_ = *it;
    if (auto it = j.find("clipboardUnavailable"); it != j.end() && it->is_boolean()) {
      clipboard_unavailable_ = *it;
    }
    if (auto it = j.find("updates"); it != j.end()) {
      if (!it->is_object()) return tessary::Fail("updates: want an object");
      app_.SetUpdateSource(
          {it->value("manifest", ""), it->value("download", ""), it->value("ca", "")});
    }
    return {};
  }

  // Serves GET and POST /__tessary/control. "pendingDialogs" counts scripted answers not yet used,
  // e.g. 1 after scripting three and opening two dialogs.
  OrderedJson Seen() {
    std::lock_guard lock(mu_);
    return {{"dialogs", asked_},
            {"pendingDialogs", dialogs_.size()},
            {"clipboard", clipboard_},
            {"quits", quits_},
            {"refusedQuits", refused_quits_},
            {"opened", opened_},
            {"pendingCount", app_.PendingCount()}};
  }

 private:
  // Every request is recorded first, answered or not. An empty queue gives the empty string
  // (cancel). An {"error": msg} entry fails with msg. A string is the chosen path, and any other
  // entry also cancels.
  Result<std::string> Answer(OrderedJson asked) {
    std::lock_guard lock(mu_);
    asked_.push_back(std::move(asked));
    if (dialogs_.empty()) return std::string();
    OrderedJson next = std::move(dialogs_.front());
    dialogs_.pop_front();
    if (next.is_object() && next.contains("error")) {
      return tessary::Fail(next["error"].get<std::string>());
    }
    return next.is_string() ? next.get<std::string>() : std::string();
  }

  tessary::app::App& app_;
  std::mutex mu_;
  std::list<std::shared_ptr<EventClient>> clients_;
  std::deque<OrderedJson> dialogs_;
  OrderedJson asked_ = OrderedJson::array();
  std::string clipboard_;
  bool clipboard_unavailable_ = false;
  int quits_ = 0;
  int refused_quits_ = 0;
  std::vector<std::string> opened_;
};

// Lookup is by exact extension, so "logo.PNG" or a file without an extension is served as
// application/octet-stream.
std::string ContentType(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".ico", "image/x-icon"}};
  auto it = types.find(file.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

// "%41" and "+" in a path; nullopt for a malformed escape.
std::optional<std::string> DecodePath(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // A '%' needs two hex digits after it: "%4" at the end or "%zz" rejects the whole path.
    if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      return std::nullopt;
    }
    // The two hex digits become one byte, e.g. "%41" gives 'A' and "%2F" gives '/'.
    out += char(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// Returns the decoded value of the first pair named `key`. A missing query, a missing key or a
// malformed escape all give the empty string; e.g. "?a=1&client=ab%20c" yields "ab c" for
// "client".
std::string QueryValue(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    // A bare "client" without '=' does not match, because eq must be found as well.
    if (pair.substr(0, eq) == key && eq != std::string_view::npos) {
      return DecodePath(pair.substr(eq + 1)).value_or("");
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

class Host {
 public:
  // dist_ is canonicalised once here, so File can compare it component by component with each
  // canonical request path.
  Host(std::filesystem::path dist, ScriptedShell& shell, desktop::Calls& calls)
      : dist_(std::filesystem::weakly_canonical(dist)),
        token_(tessary::RandomHex(16)),
        shell_(shell),
        calls_(calls) {}

  // Runs forever on its own thread; it returns only when an accept fails and the acceptor has been
  // closed, and it retries any other accept error.
  void Serve(tcp::acceptor& acceptor) {
    for (;;) {
      tcp::socket socket(acceptor.get_executor());
      beast::error_code ec;
      acceptor.accept(socket, ec);
      if (ec) {
        if (!acceptor.is_open()) return;
        continue;
      }
      // Each connection gets a detached thread capturing this; main ends with _Exit and never
      // destroys the Host, so the pointer stays usable.
      std::thread([this, s = std::move(socket)]() mutable { Session(std::move(s)); }).detach();
    }
  }

 private:
  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  void Session(tcp::socket socket) {
    // The buffer outlives each request so bytes already read for a pipelined next request are
    // kept.
    beast::flat_buffer buffer;
    for (;;) {
      // A fresh parser per request, since a beast parser handles one message; body_limit raises
      // its default cap to kBodyLimit.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      beast::error_code ec;
      http::read(socket, buffer, parser, ec);
      if (ec) return;
      Request req = parser.release();
      // Routing ignores the query string, so "/?x=1" still serves index.html.
      std::string path(req.target().substr(0, req.target().find('?')));
      if (path == "/__tessary/events") {
        // The event stream takes over the socket and never returns to request reading.
        Events(std::move(socket), req);
        return;
      }
      Response res = Route(req, path);
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      res.set(http::field::cache_control, "no-store");
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  static Response Text(http::status status, std::string body, std::string type = "text/plain") {
    // Responses start as HTTP/1.1; Session then copies the request's version and keep-alive onto
    // them.
    Response res{status, 11};
    res.set(http::field::content_type, type);
    res.body() = std::move(body);
    return res;
  }

  // The token is random per run and reaches the page only through the injected index.html.
  bool Client(const Request& req) const { return req["X-Tessary-Client"] == token_; }

  Response Route(const Request& req, const std::string& path) {
    // Only /__tessary/environment and static files answer without the token.
    if (path == "/__tessary/call") {
      if (req.method() != http::verb::post)
        return Text(http::status::method_not_allowed, "method not allowed");
      if (!Client(req)) return Text(http::status::forbidden, "unknown client");
      return Call(req.body());
    }
    if (path == "/__tessary/calls") {
      if (!Client(req)) return Text(http::status::forbidden, "unknown client");
      std::lock_guard lock(log_mu_);
      return Text(http::status::ok, tessary::WriteJson(log_), "application/json");
    }
    if (path == "/__tessary/environment") {
      return Text(http::status::ok, tessary::WriteJson(kEnvironment), "application/json");
    }
    if (path == "/__tessary/control") {
      if (!Client(req)) return Text(http::status::forbidden, "unknown client");
      if (req.method() == http::verb::post) {
        auto j = tessary::ParseJson(req.body());
        // A JSON parse error and a script error both come back as 400 with their message;
        // otherwise the reply is the same state a GET returns.
        Status s = j ? shell_.Script(*j) : Status(std::unexpected(j.error()));
        if (!s) return Text(http::status::bad_request, s.error().Message());
      }
      return Text(http::status::ok, tessary::WriteJson(shell_.Seen()), "application/json");
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return Text(http::status::method_not_allowed, "method not allowed");
    }
    return File(path);
  }

  Response Call(const std::string& body) {
    // The log keeps what the page asked for, in arrival order, before the answer.
    if (auto j = tessary::ParseJson(body); j && j->is_object() && j->value("object", "") == "App") {
      OrderedJson args =
          j->contains("args") && (*j)["args"].is_array() ? (*j)["args"] : OrderedJson::array();
      std::lock_guard lock(log_mu_);
      log_.push_back({{"method", j->value("method", "")}, {"args", std::move(args)}});
    }
    std::promise<Result<std::string>> answered;
    auto answer = answered.get_future();
    // The callback captures `answered` by reference; this is sound only because answer.get() below
    // blocks this session's thread until it fires.
    calls_.Dispatch(body, [&answered](Result<std::string> r) { answered.set_value(std::move(r)); });
    Result<std::string> r = answer.get();
    // A failed call answers 500 carrying the error's message; a successful one sends the
    // dispatcher's string as the JSON body unchanged.
    if (!r) return Text(http::status::internal_server_error, r.error().Message());
    return Text(http::status::ok, std::move(*r), "application/json");
  }

  Response File(const std::string& target) {
    auto decoded = DecodePath(target);
    if (!decoded) return Text(http::status::bad_request, "bad path");
    // Leading slashes are dropped, e.g. "//app.js" gives "app.js"; "/" gives "" and so index.html.
    std::string relative = decoded->substr(decoded->find_first_not_of('/') == std::string::npos
                                               ? decoded->size()
                                               : decoded->find_first_not_of('/'));
    if (relative.empty()) relative = "index.html";
    std::filesystem::path file = std::filesystem::weakly_canonical(dist_ / relative);
    // The canonical file must lie under dist_: "/../etc/passwd" under "/srv/dist" canonicalises to
    // "/srv/etc/passwd", which differs from dist_ at "etc" and is refused.
    auto [end, _] = std::mismatch(dist_.begin(), dist_.end(), file.begin(), file.end());
    if (end != dist_.end()) return Text(http::status::forbidden, "forbidden");
    if (!std::filesystem::is_regular_file(file)) return Text(http::status::not_found, "not found");
    auto data = tessary::ReadFile(file.string());
    if (!data) return Text(http::status::not_found, "not found");
    if (file.filename() == "index.html") {
      OrderedJson signs = {{"env", kEnvironment}, {"transport", "http"}, {"token", token_}};
      std::string script = "<script>window.__tessary=" + tessary::WriteJson(signs) + ";</script>";
      // The signs go right after the first literal "<head>" (6 characters); a page whose head tag
      // carries attributes gets no signs.
      if (auto at = data->find("<head>"); at != std::string::npos) data->insert(at + 6, script);
    }
    return Text(http::status::ok, std::move(*data), ContentType(file));
  }

  void Events(tcp::socket socket, const Request& req) {
    beast::error_code ec;
    if (QueryValue(std::string_view(req.target().data(), req.target().size()), "client") !=
        token_) {
      Response res = Text(http::status::forbidden, "unknown client");
      res.prepare_payload();
      http::write(socket, res, ec);
      return;
    }
    auto client = std::make_shared<EventClient>();
    client->socket = &socket;
    {
      std::lock_guard lock(client->mu);
      // The head is written by hand because the stream has no length; the ": ready" comment line
      // makes the browser see the open stream before any event.
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
          "Connection: close\r\n\r\n: ready\n\n";
      asio::write(socket, asio::buffer(head), ec);
      if (ec) return;
    }
    // Registered only after the head is written, so Emit can never send a frame ahead of it.
    shell_.AddClient(client);
    // The page sends nothing more; the read ends when it goes away.
    char byte;
    // read_some blocks until the page sends a byte, closes or fails, and the stream stays open for
    // that long.
    socket.read_some(asio::buffer(&byte, 1), ec);
    {
      std::lock_guard lock(client->mu);
      // Clearing `open` under the client's mutex waits out any Emit mid-write, and later Emits
      // skip it, so none touches the socket after this frame returns.
      client->open = false;
    }
    shell_.RemoveClient(client);
  }

 private:
  std::filesystem::path dist_;
  std::string token_;
  ScriptedShell& shell_;
  desktop::Calls& calls_;
  std::mutex log_mu_;
  OrderedJson log_ = OrderedJson::array();
};

// Each flag takes the next argument as its value and the first match wins; a flag given last, with
// nothing after it, is not seen.
const char* Argument(int argc, char** argv, std::string_view name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (name == argv[i]) return argv[i + 1];
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  // Engines are registered before the App or any workspace exists.
  tessary::drivers::RegisterEngines();
  auto telemetry = tessary::telemetry::Init(tessary::Context::Background(), tessary::app::kVersion);
  std::string dist = Argument(argc, argv, "--dist", "frontend/dist");
  // Port 0 lets the system choose a free port; the port actually bound is read back from the
  // acceptor when the address is printed.
  int port = std::atoi(Argument(argc, argv, "--port", "0"));

  // Signals are taken by the main thread only.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before any thread starts so every thread inherits the mask and only sigwait below
  // receives these signals.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // With SIGPIPE ignored, writing to a closed browser socket returns an error (which Emit and
  // Session handle) instead of killing the host.
  signal(SIGPIPE, SIG_IGN);

  tessary::app::App app([](const std::string& dir) {
    // Each workspace opened gets its own fresh in-memory vault, so no secrets outlive the process.
    return tessary::app::OpenWorkspaceWith(dir, std::make_shared<tessary::database::MemoryVault>());
  });
  ScriptedShell shell(app);
  app.Attach(&shell);
  desktop::Service bound("App");
  tessary::app::BindApp(bound, app);
  auto [ctx, cancel] = tessary::Context::Background().WithCancel();
  // A failed start is reported on standard error and exits 1 before any address is printed.
  if (auto started = bound.Startup(ctx); !started) {
    std::fprintf(stderr, "tessary-test-host: %s\n", started.error().Message().c_str());
    return 1;
  }
  desktop::Calls calls;
  calls.Add(bound);

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  Host host(dist, shell, calls);
  std::printf("http://127.0.0.1:%d/\n", int(acceptor.local_endpoint().port()));
  // Flushing makes the address line visible at once even when standard output is a pipe.
  std::fflush(stdout);
  std::thread server([&] { host.Serve(acceptor); });
  server.detach();

  int signal_number = 0;
  sigwait(&stop, &signal_number);
  // Shutdown cancels the context, closes the dispatcher, stops the service and flushes telemetry,
  // in that order, before exiting.
  cancel();
  calls.Close();
  bound.Shutdown();
  if (telemetry.shutdown) telemetry.shutdown();
  std::fflush(stdout);
  // _Exit skips destructors, so the detached server and session threads are never left running
  // over destroyed objects.
  std::_Exit(0);
}
