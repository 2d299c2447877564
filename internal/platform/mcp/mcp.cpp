#include "internal/platform/mcp/mcp.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tessary::platform::mcp {

const std::vector<std::string> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                    "2024-11-05"};

namespace schema {

OrderedJson Of(std::string_view type, std::string_view description) {
  OrderedJson s = {{"type", type}};
  if (!description.empty()) s["description"] = description;
  return s;
}

OrderedJson ListOf(OrderedJson items, std::string_view description) {
  OrderedJson s = {{"type", {"null", "array"}}};
  if (!description.empty()) s["description"] = description;
  s["items"] = std::move(items);
  return s;
}

OrderedJson Any(std::string_view description) {
  OrderedJson s = OrderedJson::object();
  if (!description.empty()) s["description"] = description;
  return s;
}

Object& Object::Required(std::string key, OrderedJson schema) {
  required_.push_back(key);
  return Optional(std::move(key), std::move(schema));
}

Object& Object::Optional(std::string key, OrderedJson schema) {
  properties_[key] = std::move(schema);
  return *this;
}

OrderedJson Object::Build() const {
  OrderedJson s = {{"type", "object"}, {"properties", properties_}};
  if (!required_.empty()) s["required"] = required_;
  s["additionalProperties"] = false;
  return s;
}

namespace {

bool IsIntegral(const OrderedJson& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return true;
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) && d == std::floor(d);
  }
  if (IsNumberText(v)) return NumberText(v).find_first_of(".eE") == std::string::npos;
  return false;
}

bool HasType(const OrderedJson& v, std::string_view type) {
  if (type == "null") return v.is_null();
  if (type == "boolean") return v.is_boolean();
  if (type == "integer") return IsIntegral(v);
  if (type == "number") return v.is_number() || IsNumberText(v);
  if (type == "string") return v.is_string();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  return false;
}

std::string KindOf(const OrderedJson& v) {
  if (IsNumberText(v)) return IsIntegral(v) ? "integer" : "number";
  if (v.is_number()) return IsIntegral(v) ? "integer" : "number";
  return v.type_name();
}

// Where a value sits: "value", then ".key" and "[i]" steps. Written out only when a check fails,
// so that passing a large result costs no text per value.
struct Where {
  const Where* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;

  std::string Text() const {
    if (!parent) return "value";
    return is_index ? fmt::format("{}[{}]", parent->Text(), index)
                    : fmt::format("{}.{}", parent->Text(), key);
  }
};

Status CheckAt(const OrderedJson& s, const OrderedJson& v, const Where& where) {
  // {} admits every value.
  if (!s.is_object() || s.empty()) return {};
  if (auto t = s.find("type"); t != s.end()) {
    bool ok = false;
    if (t->is_string()) {
      ok = HasType(v, t->get_ref<const std::string&>());
    } else {
      for (const auto& one : *t) ok = ok || HasType(v, one.get_ref<const std::string&>());
    }
    if (!ok) {
      std::string want;
      if (t->is_string()) {
        want = t->get<std::string>();
      } else {
        for (const auto& one : *t) want += (want.empty() ? "" : " or ") + one.get<std::string>();
      }
      return Fail(Errorf("{}: has type {}, want {}", where.Text(), KindOf(v), want));
    }
  }
  if (v.is_object()) {
    auto props = s.find("properties");
    if (auto req = s.find("required"); req != s.end()) {
      for (const auto& key : *req) {
        if (!v.contains(key.get_ref<const std::string&>())) {
          return Fail(
              Errorf("{}: missing required property \"{}\"", where.Text(), key.get<std::string>()));
        }
      }
    }
    auto extra = s.find("additionalProperties");
    const bool closed = extra != s.end() && extra->is_boolean() && !extra->get<bool>();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (props != s.end()) {
        if (auto p = props->find(it.key()); p != props->end()) {
          TRY(CheckAt(*p, it.value(), Where{.parent = &where, .key = it.key()}));
          continue;
        }
      }
      if (closed) {
        return Fail(Errorf("{}: unexpected additional property \"{}\"", where.Text(), it.key()));
      }
    }
  }
  if (v.is_array()) {
    if (auto items = s.find("items"); items != s.end() && !(items->is_object() && items->empty())) {
      for (std::size_t i = 0; i < v.size(); ++i) {
        TRY(CheckAt(*items, v[i], Where{.parent = &where, .index = i, .is_index = true}));
      }
    }
  }
  return {};
}

}  // namespace

Status Check(const OrderedJson& schema, const OrderedJson& value) {
  return CheckAt(schema, value, Where{});
}

}  // namespace schema

namespace {

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

OrderedJson RpcError(int code, std::string_view message) {
  return {{"code", code}, {"message", message}};
}

OrderedJson Envelope(const OrderedJson& id, const char* key, OrderedJson body) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {key, std::move(body)}};
}

OrderedJson TextContent(std::string text) {
  return OrderedJson::array({{{"type", "text"}, {"text", std::move(text)}}});
}

OrderedJson ToolError(std::string_view message) {
  return {{"content", TextContent(std::string(message))}, {"isError", true}};
}

HttpResponse JsonText(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

HttpResponse JsonAnswer(int status, const OrderedJson& body) {
  return JsonText(status, WriteJson(body));
}

}  // namespace

Server::Server(std::string name, std::string version, std::string instructions)
    : name_(std::move(name)),
      version_(std::move(version)),
      instructions_(std::move(instructions)) {}

void Server::AddTool(Tool tool) { tools_.push_back(std::move(tool)); }

OrderedJson Server::Initialize(const OrderedJson& params) const {
  std::string version = kProtocolVersions.front();
  if (params.is_object()) {
    if (auto asked = params.find("protocolVersion"); asked != params.end() && asked->is_string()) {
      if (std::ranges::find(kProtocolVersions, asked->get<std::string>()) !=
          kProtocolVersions.end())
        version = asked->get<std::string>();
    }
  }
  OrderedJson result = {
      {"protocolVersion", version},
      {"capabilities", {{"tools", {{"listChanged", false}}}}},
      {"serverInfo", {{"name", name_}, {"version", version_}}},
  };
  if (!instructions_.empty()) result["instructions"] = instructions_;
  return result;
}

OrderedJson Server::ListTools() const {
  OrderedJson tools = OrderedJson::array();
  for (const auto& tool : tools_) {
    OrderedJson t = {
        {"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.input_schema}};
    if (!tool.output_schema.is_null()) t["outputSchema"] = tool.output_schema;
    if (tool.annotations.is_object()) t["annotations"] = tool.annotations;
    tools.push_back(std::move(t));
  }
  return {{"tools", std::move(tools)}};
}

std::string Server::CallTool(const Context& ctx, const OrderedJson& id,
                             const OrderedJson& params) const {
  auto answer = [&](const char* key, const OrderedJson& body) {
    return WriteJson(Envelope(id, key, body));
  };
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    return answer("error", RpcError(kInvalidParams, "tools/call needs the tool's name"));
  }
  std::string name = params["name"].get<std::string>();
  auto tool = std::ranges::find(tools_, name, &Tool::name);
  if (tool == tools_.end()) {
    return answer("error", RpcError(kInvalidParams, fmt::format("unknown tool \"{}\"", name)));
  }
  OrderedJson arguments = OrderedJson::object();
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) arguments = *a;
  if (auto checked = schema::Check(tool->input_schema, arguments); !checked) {
    return answer("result", ToolError(fmt::format("invalid arguments for tool \"{}\": {}", name,
                                                  checked.error().Message())));
  }
  Result<OrderedJson> out = tool->handler(ctx, arguments);
  if (!out) return answer("result", ToolError(out.error().Message()));
  if (!tool->output_schema.is_null()) {
    if (auto checked = schema::Check(tool->output_schema, *out); !checked) {
      return answer("result", ToolError(fmt::format("tool \"{}\" gave an invalid result: {}", name,
                                                    checked.error().Message())));
    }
  }
  // The structured output is written once and spliced in twice: as the text content and as
  // the structured content.
  std::string structured = WriteJson(*out);
  std::string text = R"({"jsonrpc":"2.0","id":)" + WriteJson(id) +
                     R"(,"result":{"content":[{"type":"text","text":)";
  text.reserve(text.size() + structured.size() * 2 + 64);
  AppendJsonString(text, structured);
  text += R"(}],"structuredContent":)";
  text += structured;
  text += "}}";
  return text;
}

std::string Server::Respond(const Context& ctx, const OrderedJson& message) const {
  if (!message.is_object()) {
    return WriteJson(Envelope(nullptr, "error", RpcError(kInvalidRequest, "invalid request")));
  }
  auto method = message.find("method");
  auto id = message.find("id");
  if (method == message.end()) return {};  // a response of the client's: nothing to say
  if (id == message.end()) return {};      // a notification
  const OrderedJson& rid = *id;
  if (!method->is_string() || message.value("jsonrpc", "") != "2.0" ||
      !(rid.is_string() || rid.is_number())) {
    return WriteJson(Envelope(rid.is_string() || rid.is_number() ? rid : OrderedJson(), "error",
                              RpcError(kInvalidRequest, "invalid request")));
  }
  const std::string name = method->get<std::string>();
  const OrderedJson params = message.value("params", OrderedJson::object());
  if (name == "tools/call") return CallTool(ctx, rid, params);
  if (name == "initialize") return WriteJson(Envelope(rid, "result", Initialize(params)));
  if (name == "ping") return WriteJson(Envelope(rid, "result", OrderedJson::object()));
  if (name == "tools/list") return WriteJson(Envelope(rid, "result", ListTools()));
  return WriteJson(Envelope(rid, "error", RpcError(kMethodNotFound, "method not found: " + name)));
}

OrderedJson Server::Handle(const Context& ctx, const OrderedJson& message) const {
  std::string text = Respond(ctx, message);
  if (text.empty()) return nullptr;
  return ParseJson(text).value_or(nullptr);
}

HttpResponse Server::ServeHttp(const Context& ctx, const HttpRequest& request) const {
  if (request.method != "POST") {
    HttpResponse r = HttpResponse::Text(405, "method not allowed");
    r.headers.emplace_back("Allow", "POST");
    return r;
  }
  if (auto version = request.Header("Mcp-Protocol-Version");
      version && std::ranges::find(kProtocolVersions, *version) == kProtocolVersions.end()) {
    return HttpResponse::Text(400, "unsupported protocol version: " + *version);
  }
  auto type = request.Header("Content-Type").value_or("");
  if (type.find("application/json") == std::string::npos) {
    return HttpResponse::Text(415, "content type must be application/json");
  }
  auto parsed = ParseJson(request.body);
  if (!parsed) {
    return JsonAnswer(400, Envelope(nullptr, "error", RpcError(kParseError, "parse error")));
  }
  if (parsed->is_array()) {
    if (parsed->empty()) {
      return JsonAnswer(400, Envelope(nullptr, "error", RpcError(kInvalidRequest, "empty batch")));
    }
    std::string answers;
    for (const auto& message : *parsed) {
      std::string answer = Respond(ctx, message);
      if (answer.empty()) continue;
      answers += answers.empty() ? "[" : ",";
      answers += answer;
    }
    if (answers.empty()) return HttpResponse{.status = 202};
    return JsonText(200, answers + "]");
  }
  std::string answer = Respond(ctx, *parsed);
  if (answer.empty()) return HttpResponse{.status = 202};
  return JsonText(200, std::move(answer));
}

}  // namespace tessary::platform::mcp
