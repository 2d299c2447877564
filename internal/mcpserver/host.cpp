#include <openssl/crypto.h>

#include <chrono>

#include "internal/base/ids.h"
#include "internal/mcpserver/mcpserver.h"

namespace tessary::mcpserver {

using platform::mcp::HttpOptions;
using platform::mcp::HttpRequest;
using platform::mcp::HttpResponse;
using platform::mcp::HttpServer;
using platform::mcp::SameHeaderName;

namespace {
// Local assistants keep a few connections each; no more than this many are open, so that no local
// process can take the workspace's descriptors. One that sends no request gives its place up.
constexpr std::size_t kMaxConnections = 64;
// A local client sends its request as soon as it has connected.
constexpr auto kFirstByteTimeout = std::chrono::seconds(2);
}  // namespace

OrderedJson Status::ToJson() const {
  return {{"running", running}, {"endpoint", endpoint}, {"token", token}, {"port", port}};
}

std::unique_ptr<Host> Host::New(database::Service& db) {
  return std::unique_ptr<Host>(new Host(db));
}

Host::~Host() { (void)Stop(); }

mcpserver::Status Host::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::pair<mcpserver::Status, tessary::Status> Host::Start(int64_t port) {
  std::lock_guard lock(mu_);
  if (server_) return {status_, {}};
  if (port < 0 || port > 65535) return {{}, Fail("port must be between 0 and 65535")};
  auto listener = HttpServer::Listen("127.0.0.1", static_cast<uint16_t>(port));
  if (!listener) return {{}, Fail(listener.error())};
  const std::string token = HexEncode(SecureRandomBytes(32));

  mcpserver::Status status{.running = true,
                           .endpoint = "http://" + (*listener)->Address() + "/mcp",
                           .token = token,
                           .port = (*listener)->Port()};
  auto tools = ToolsServer(db_);
  auto gate = RequestGate((*listener)->Address(), token);
  auto [base, cancel] = Context::Background().WithCancel();

  HttpOptions options;
  options.read_header_timeout = std::chrono::seconds(5);
  options.first_byte_timeout = kFirstByteTimeout;
  options.read_timeout = std::chrono::seconds(15);
  options.write_timeout = std::chrono::seconds(40);
  options.idle_timeout = std::chrono::seconds(60);
  options.header_limit = 16384;
  options.body_limit = 1 << 20;
  options.max_connections = kMaxConnections;
  options.always = {{"Cache-Control", "no-store"}};
  const platform::mcp::Server* server = tools.get();
  (*listener)->Serve(base, std::move(options), std::move(gate),
                     [server](const Context& ctx, const HttpRequest& request) {
                       return server->ServeHttp(ctx, request);
                     });
  server_ = std::move(*listener);
  tools_ = std::move(tools);
  cancel_ = cancel;
  status_ = status;
  return {status_, {}};
}

tessary::Status Host::Stop() {
  std::lock_guard lock(mu_);
  if (!server_) return {};
  cancel_();
  tessary::Status closed = server_->Close();
  server_.reset();
  tools_.reset();
  cancel_ = {};
  status_ = {};
  return closed;
}

HttpServer::Gate RequestGate(std::string address, std::string token) {
  return [address = std::move(address),
          bearer = "Bearer " + token](const HttpRequest& head) -> std::optional<HttpResponse> {
    // Exactly one Host, the listener's own address, and every Origin (a client may send
    // several) empty or absent. A target in absolute form names the address too.
    int hosts = 0, auths = 0;
    bool host_ok = false, origin_ok = true;
    std::string_view auth;
    for (const auto& [name, value] : head.headers) {
      if (SameHeaderName(name, "Host")) {
        ++hosts;
        host_ok = value == address;
      } else if (SameHeaderName(name, "Origin") && !value.empty()) {
        origin_ok = false;
      } else if (SameHeaderName(name, "Authorization")) {
        ++auths;
        auth = value;
      }
    }
    const bool authority_ok = head.authority.empty() || head.authority == address;
    if (hosts != 1 || !host_ok || !origin_ok || !authority_ok) {
      return HttpResponse::Text(403, "forbidden origin or host");
    }
    // One Authorization line: with two, which one counts would be a guess.
    if (auths != 1 || auth.size() != bearer.size() ||
        CRYPTO_memcmp(auth.data(), bearer.data(), auth.size()) != 0) {
      return HttpResponse::Text(401, "authentication required");
    }
    if (head.Path() != "/mcp") return HttpResponse::Text(404, "404 page not found");
    return std::nullopt;
  };
}

}  // namespace tessary::mcpserver
