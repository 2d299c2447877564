// A Model Context Protocol server: JSON-RPC 2.0 over the streamable HTTP transport, run
// stateless with plain JSON answers (no event streams, no protocol sessions). Tools are
// registered with input and output schemas; arguments are checked before a handler runs, and
// handler failures come back as tool results marked as errors.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/platform/mcp/http.h"

namespace tessary::platform::mcp {

// Protocol versions spoken, newest first; a client's other version gets the newest.
extern const std::vector<std::string> kProtocolVersions;

// JSON Schema, the subset the tools' records need.
namespace schema {
// {"type": type}, with a description when given.
OrderedJson Of(std::string_view type, std::string_view description = {});
// A list that may also be null: {"type": ["null", "array"], "items": items}.
OrderedJson ListOf(OrderedJson items, std::string_view description = {});
// Any value: {} (with a description when given).
OrderedJson Any(std::string_view description = {});

// An object record: its keys in order, no other keys allowed.
class Object {
 public:
  Object& Required(std::string key, OrderedJson schema);
  Object& Optional(std::string key, OrderedJson schema);
  OrderedJson Build() const;

 private:
  OrderedJson properties_ = OrderedJson::object();
  std::vector<std::string> required_;
};

// A schema read once, to check many values against it quickly.
class Validator {
 public:
  explicit Validator(const OrderedJson& schema);
  // The error says where and what failed.
  Status Check(const OrderedJson& value) const;

 private:
  struct Node;
  std::shared_ptr<const Node> root_;
};

// Checks value against schema; the error says where and what failed.
Status Check(const OrderedJson& schema, const OrderedJson& value);
}  // namespace schema

struct Tool {
  std::string name;
  std::string description;
  OrderedJson annotations;  // an object, or null for none
  OrderedJson input_schema;
  OrderedJson output_schema;
  // Runs with arguments already checked against input_schema; gives the structured output.
  std::function<Result<OrderedJson>(const Context& ctx, const OrderedJson& arguments)> handler;
};

class Server {
 public:
  Server(std::string name, std::string version, std::string instructions);

  void AddTool(Tool tool);

  // One JSON-RPC message: the response's text, or "" for a notification or a client's response.
  std::string Respond(const Context& ctx, const OrderedJson& message) const;
  // The same, read back as JSON (null for no answer).
  OrderedJson Handle(const Context& ctx, const OrderedJson& message) const;

  // The streamable HTTP transport for one request: POST carries messages, answered as JSON (202
  // with no body when nothing needs an answer); GET and DELETE are 405, since no event stream or
  // session exists.
  HttpResponse ServeHttp(const Context& ctx, const HttpRequest& request) const;

 private:
  OrderedJson Initialize(const OrderedJson& params) const;
  OrderedJson ListTools() const;
  std::string CallTool(const Context& ctx, const OrderedJson& id, const OrderedJson& params) const;

  // A tool with its schemas read for checking.
  struct Registered {
    Tool tool;
    schema::Validator input;
    std::optional<schema::Validator> output;
  };

  std::string name_;
  std::string version_;
  std::string instructions_;
  std::vector<Registered> tools_;
};

}  // namespace tessary::platform::mcp
