// The MCP host over a real workspace service with the sample database, and requests to its
// endpoint as raw HTTP or as the official client sends them (private to the package's tests).
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/database/database.h"
#include "internal/database/memory_vault.h"
#include "internal/database/testing_test.h"
#include "internal/driver/registry.h"
#include "internal/drivers/mongodb/mongodb.h"
#include "internal/drivers/mysql/mysql.h"
#include "internal/drivers/postgres/postgres.h"
#include "internal/drivers/sqlite/sqlite.h"
#include "internal/mcpserver/mcpserver.h"
#include "internal/platform/net/loopback_testing.h"

namespace tessary::mcpserver {

// An answer as it came; status 0 when none did.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// Sends raw request text and reads until the server closes.
inline Reply Send(int port, const std::string& text) {
  Reply r;
  int fd = platform::net::testing::ConnectToLoopback(port);
  if (fd < 0) return r;
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto split = all.find("\r\n\r\n");
  r.head = all.substr(0, split);
  if (split != std::string::npos) r.body = all.substr(split + 4);
  if (all.size() > 12) r.status = std::stoi(all.substr(9, 3));
  return r;
}

// The text of a request that asks the server to close after its answer.
inline std::string Request(std::string_view method, std::string_view path, std::string_view host,
                           const std::vector<std::string>& headers, std::string_view body = {}) {
  std::string text =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", method, path, host);
  for (const auto& h : headers) text += h + "\r\n";
  if (!body.empty() || method == "POST") text += fmt::format("Content-Length: {}\r\n", body.size());
  text += "\r\n";
  text += body;
  return text;
}

// A host over a workspace service with the sample database, the engines the tools are tried with
// registered.
class McpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engines.Register(drivers::sqlite::MakeSpec());
    engines.Register(drivers::postgres::MakeSpec());
    engines.Register(drivers::mysql::MakeSpec());
    engines.Register(drivers::mongodb::MakeSpec());
    auto s = database::Service::New(dir.path(), std::make_shared<database::MemoryVault>(),
                                    database::ServiceOptions{&engines});
    ASSERT_TRUE(s) << s.error().Message();
    service = std::move(*s);
    host = Host::New(*service);
  }
  void TearDown() override {
    host.reset();
    if (service) service->Close();
  }

  Status Started() {
    auto [status, err] = host->Start(0);
    EXPECT_TRUE(err) << err.error().Message();
    return status;
  }

  // One JSON-RPC call through the endpoint, as an authorised client sends it.
  OrderedJson Rpc(const Status& st, const std::string& method, OrderedJson params) {
    OrderedJson msg = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    auto reply = Send(
        st.port, Request("POST", "/mcp", fmt::format("127.0.0.1:{}", st.port),
                         {"Authorization: Bearer " + st.token, "Content-Type: application/json",
                          "Accept: application/json, text/event-stream"},
                         msg.dump()));
    EXPECT_EQ(reply.status, 200) << reply.head << reply.body;
    auto parsed = ParseJson(reply.body, {.keep_number_text = false});
    return parsed ? *parsed : OrderedJson();
  }
  OrderedJson Call(const Status& st, const std::string& tool, OrderedJson args) {
    return Rpc(st, "tools/call", {{"name", tool}, {"arguments", std::move(args)}})["result"];
  }

  database::testing::ScopedEnv sample{"TESSARY_SAMPLE", "1"};
  database::testing::ScopedEnv demo{"TESSARY_DEMO_ONLY", nullptr};
  database::testing::TempDir dir;
  driver::Registry engines;
  std::unique_ptr<database::Service> service;
  std::unique_ptr<Host> host;
};

// Runs the official MCP client with the calls; gives its summary (null when it failed).
inline OrderedJson OfficialClient(const Status& st, const OrderedJson& calls) {
  const std::string dir_mcp = std::string(TESSARY_SOURCE_DIR) + "/tests/mcp";
  if (!std::filesystem::exists(dir_mcp + "/node_modules/@modelcontextprotocol/sdk")) {
    ADD_FAILURE() << "tests/mcp has no node_modules; run scripts/setup.sh";
    return nullptr;
  }
  std::string cmd = fmt::format("cd '{}' && node sdk_client.mjs '{}' '{}' '{}' 2>&1", dir_mcp,
                                st.endpoint, st.token, calls.dump());
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return nullptr;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << out;
  auto summary = ParseJson(out);
  EXPECT_TRUE(summary) << out;
  return rc == 0 && summary ? *summary : OrderedJson();
}

}  // namespace tessary::mcpserver
