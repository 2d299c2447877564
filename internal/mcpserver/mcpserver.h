// The local MCP endpoint: a host that listens on 127.0.0.1 only, lets a request through only
// when it comes to the right address, from no web page and with the bearer token of this run, and
// serves the five tools over the workspace service.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/platform/mcp/http.h"
#include "internal/platform/mcp/mcp.h"

namespace tessary::database {
class Service;
}

namespace tessary::mcpserver {

// What the page shows; all empty while stopped.
struct Status {
  bool running = false;
  std::string endpoint;  // "http://127.0.0.1:<port>/mcp"
  std::string token;     // 64 lower-case hexadecimal digits
  int64_t port = 0;

  OrderedJson ToJson() const;
  bool operator==(const Status&) const = default;
};

class Host {
 public:
  // A stopped host over the service, which must outlive it.
  static std::unique_ptr<Host> New(database::Service& db);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  mcpserver::Status Status() const;
  // Starts on port (0 to 65535; 0 picks a free one); a running host answers its status as it is.
  std::pair<mcpserver::Status, tessary::Status> Start(int64_t port);
  // Cancels running tool calls, cuts every connection and waits for the server's threads.
  tessary::Status Stop();

 private:
  explicit Host(database::Service& db) : db_(db) {}

  mutable std::mutex mu_;
  database::Service& db_;
  std::unique_ptr<platform::mcp::HttpServer> server_;
  std::unique_ptr<platform::mcp::Server> tools_;
  mcpserver::Status status_;
  CancelFunc cancel_;
};

// The gate in front of the MCP handler: Host and Origin, then the bearer token, then the path.
platform::mcp::HttpServer::Gate RequestGate(std::string address, std::string token);

// The MCP server with the five tools over the workspace service.
std::unique_ptr<platform::mcp::Server> ToolsServer(database::Service& db);

}  // namespace tessary::mcpserver
