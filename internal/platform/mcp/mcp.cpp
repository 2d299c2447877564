// RapidJSON's schema validator was considered for the argument and result checks: it reports a
// failure by keyword and pointer, not in the messages tools answer, so the small subset stays ours.
#include "internal/platform/mcp/mcp.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tessary::platform::mcp {

// The first entry is the version Initialize answers when the client asks for none or for one not
// listed; ServeHttp refuses any Mcp-Protocol-Version header that is not in this list.
const std::vector<std::string> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                    "2024-11-05"};

namespace schema {

// Builds {"type": type} and adds "description" only when one is given, so an empty description
// leaves no key.
OrderedJson Of(std::string_view type, std::string_view description) {
  OrderedJson s = {{"type", type}};
  if (!description.empty()) s["description"] = description;
  return s;
}

OrderedJson ListOf(OrderedJson items, std::string_view description) {
  // The type is the pair ["null", "array"], so a null passes wherever a list is expected;
  // Validator messages then say "null or array".
  OrderedJson s = {{"type", {"null", "array"}}};
  if (!description.empty()) s["description"] = description;
  s["items"] = std::move(items);
  return s;
}

// An object with no "type" and nothing to check: Validator reads it as a node that admits every
// value.
OrderedJson Any(std::string_view description) {
  OrderedJson s = OrderedJson::object();
  if (!description.empty()) s["description"] = description;
  return s;
}

// Records the key as required, then stores its schema through Optional. A key given twice is
// listed twice in "required", while its schema is replaced.
Object& Object::Required(std::string key, OrderedJson schema) {
  required_.push_back(key);
  return Optional(std::move(key), std::move(schema));
}

Object& Object::Optional(std::string key, OrderedJson schema) {
  properties_[key] = std::move(schema);
  return *this;
}

// Objects built here are always closed: "additionalProperties" false makes the validator refuse
// any key not declared, and "required" is left out when no key is required.
OrderedJson Object::Build() const {
  OrderedJson s = {{"type", "object"}, {"properties", properties_}};
  if (!required_.empty()) s["required"] = required_;
  s["additionalProperties"] = false;
  return s;
}

namespace {

// A float counts only when it is finite and whole, so 3.0 passes and 3.5 fails. A number kept as
// text is judged by its characters, so the text "3.0" is not integral although the binary 3.0 is.
bool IsIntegral(const OrderedJson& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return true;
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) && d == std::floor(d);
  }
  if (IsNumberText(v)) return NumberText(v).find_first_of(".eE") == std::string::npos;
  return false;
}

// The kinds a schema's "type" names, as bits.
enum Kind : unsigned {
  kNull = 1,
  kBoolean = 2,
  kInteger = 4,
  kNumber = 8,
  kString = 16,
  kArray = 32,
  kObject = 64,
  // All seven kind bits together (1+2+4+8+16+32+64 = 127), the kinds of a schema with no "type".
  kEveryKind = 127,
};

// Each kind's name; an integer's bits also hold kNumber, and its name comes first.
constexpr std::pair<std::string_view, unsigned> kKindNames[] = {
    {"null", kNull},     {"boolean", kBoolean}, {"integer", kInteger}, {"number", kNumber},
    {"string", kString}, {"array", kArray},     {"object", kObject},
};

// An unknown type name gives 0. A schema whose only type is unknown therefore has no kind bits,
// and every value fails it.
unsigned KindBit(std::string_view type) {
  for (const auto& [name, bit] : kKindNames) {
    if (name == type) return bit;
  }
  return 0;
}

// Takes the first name in table order whose bit is set, so TextKind's kInteger|kNumber is named
// "integer".
std::string_view KindName(unsigned bits) {
  for (const auto& [name, bit] : kKindNames) {
    if (bits & bit) return name;
  }
  return "";
}

bool HasKind(const OrderedJson& v, unsigned kinds) {
  switch (v.type()) {
    case OrderedJson::value_t::null:
      return kinds & kNull;
    case OrderedJson::value_t::boolean:
      return kinds & kBoolean;
    case OrderedJson::value_t::string:
      return kinds & kString;
    case OrderedJson::value_t::array:
      return kinds & kArray;
    case OrderedJson::value_t::object:
      return kinds & kObject;
    default:
      if (!v.is_number() && !IsNumberText(v)) return false;
      return (kinds & kNumber) || ((kinds & kInteger) && IsIntegral(v));
  }
}

// The kind bits of a value written as JSON text, told by its first character.
unsigned TextKind(std::string_view text) {
  switch (text.empty() ? '\0' : text.front()) {
    case 'n':
      return kNull;
    case 't':
    case 'f':
      return kBoolean;
    case '"':
      return kString;
    case '[':
      return kArray;
    case '{':
      return kObject;
    default:
      // A number is told by its characters: "-12" is integer and number, while "1e3" and "2.5" are
      // number only.
      return text.find_first_of(".eE") == std::string_view::npos ? kInteger | kNumber : kNumber;
  }
}

// Names a value's kind for failure messages, calling whole numbers "integer", whether binary or
// kept as text.
std::string KindOf(const OrderedJson& v) {
  if (IsNumberText(v)) return IsIntegral(v) ? "integer" : "number";
  if (v.is_number()) return IsIntegral(v) ? "integer" : "number";
  return v.type_name();
}

bool JsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the value that starts at i in JSON text; the text is taken as valid, and the scan
// never passes its end.
std::size_t SkipValue(std::string_view t, std::size_t i) {
  int depth = 0;
  // Brackets are counted without matching their kinds. Inside a string, a backslash skips the next
  // character, so an escaped quote does not end the string.
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"') {
      for (++i; i < t.size() && t[i] != '"'; ++i) {
        if (t[i] == '\\') ++i;
      }
      if (depth == 0) return std::min(i + 1, t.size());
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      // A closing bracket at depth 0 ends the enclosing array, so the scalar before it ends here.
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || JsonSpace(c))) {
      return i;
    }
  }
  return t.size();
}

// Gives each element's text of the JSON array text to each, in order, until each answers false.
// False when the text is not read to its end as an array.
template <class Each>
bool EachElement(std::string_view t, Each each) {
  auto space = [&](std::size_t i) {
    while (i < t.size() && JsonSpace(t[i])) ++i;
    return i;
  };
  std::size_t i = space(0);
  if (i >= t.size() || t[i] != '[') return false;
  i = space(i + 1);
  // An empty array such as "[ ]" is whole only when nothing but space follows it.
  if (i < t.size() && t[i] == ']') return space(i + 1) == t.size();
  while (i < t.size()) {
    const std::size_t end = SkipValue(t, i);
    // An element of no length, as in "[,1]", means the text is not an array.
    if (end == i) return false;
    // When each answers false the walk stops and reports the text as whole, so the caller keeps
    // that element's verdict without scanning the rest.
    if (!each(t.substr(i, end - i))) return true;
    i = space(end);
    if (i >= t.size()) return false;
    if (t[i] == ']') return space(i + 1) == t.size();
    if (t[i] != ',') return false;
    i = space(i + 1);
  }
  return false;
}

// Where a value sits: "value", then ".key" and "[i]" steps. Written out only when a check fails,
// so that passing a large result costs no text per value.
struct Where {
  // Each step lives in its caller's stack frame and points to its parent. The key borrows the name
  // from the value being checked, which outlives the check.
  const Where* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;

  // Walks up to the root, so a failure deep inside reads like "value.items[2].name".
  std::string Text() const {
    if (!parent) return "value";
    return is_index ? fmt::format("{}[{}]", parent->Text(), index)
                    : fmt::format("{}.{}", parent->Text(), key);
  }
};

}  // namespace

// One schema node read into the checks it asks for.
struct Validator::Node {
  struct Property {
    std::string key;
    std::unique_ptr<Node> node;
  };
  unsigned kinds = kEveryKind;
  std::string want;  // the "type" as the messages say it: "null or array"
  std::vector<std::string> required;
  std::vector<Property> properties;
  bool closed = false;          // additionalProperties false
  std::unique_ptr<Node> items;  // none: any items
  bool inside = false;          // looks inside objects or arrays, beyond their kind
  bool any = true;              // admits every value

  // A schema that is not an object, such as true or null, leaves the node admitting every value.
  explicit Node(const OrderedJson& s) {
    if (!s.is_object()) return;
    if (auto t = s.find("type"); t != s.end()) {
      kinds = 0;
      // A single type string is treated as a list of one. Entries that are not strings are skipped
      // and add no kind.
      for (const auto& one : t->is_array() ? *t : OrderedJson::array({*t})) {
        if (!one.is_string()) continue;
        kinds |= KindBit(one.get_ref<const std::string&>());
        want += (want.empty() ? "" : " or ") + one.get<std::string>();
      }
    }
    if (auto req = s.find("required"); req != s.end() && req->is_array()) {
      for (const auto& key : *req) {
        if (key.is_string()) required.push_back(key.get<std::string>());
      }
    }
    if (auto props = s.find("properties"); props != s.end() && props->is_object()) {
      for (auto it = props->begin(); it != props->end(); ++it) {
        properties.push_back({it.key(), std::make_unique<Node>(it.value())});
      }
    }
    // Only a boolean "additionalProperties" is honoured; a schema given there leaves the object
    // open.
    if (auto extra = s.find("additionalProperties"); extra != s.end() && extra->is_boolean()) {
      closed = !extra->get<bool>();
    }
    if (auto it = s.find("items"); it != s.end()) {
      auto node = std::make_unique<Node>(*it);
      // An items schema is kept only when it checks something, so arrays with unconstrained items
      // are never walked.
      if (!node->any) items = std::move(node);
    }
    // True when some check needs the contents of an object or an array, beyond the value's kind.
    inside = !required.empty() || closed || items ||
             !std::ranges::all_of(properties, [](const Property& p) { return p.node->any; });
    any = kinds == kEveryKind && !inside;
  }

  Status Check(const OrderedJson& v, const Where& where) const {
    // A node with no checks returns at once, so unconstrained parts of a large value cost nothing.
    if (any) return {};
    if (IsJsonText(v)) return CheckText(v, where);
    if (!HasKind(v, kinds)) {
      return Fail(Errorf("{}: has type {}, want {}", where.Text(), KindOf(v), want));
    }
    if (v.is_object()) {
      // Required keys are checked before any property's own schema, so a missing key is reported
      // ahead of a wrongly typed one.
      for (const auto& key : required) {
        if (!v.contains(key)) {
          return Fail(Errorf("{}: missing required property \"{}\"", where.Text(), key));
        }
      }
      // Walks the value's own keys and finds each in properties by a linear search. Unknown keys
      // fail only when the node is closed.
      for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        auto p = std::ranges::find(properties, key, &Property::key);
        if (p != properties.end()) {
          TRY(p->node->Check(it.value(), Where{.parent = &where, .key = key}));
        } else if (closed) {
          return Fail(Errorf("{}: unexpected additional property \"{}\"", where.Text(), key));
        }
      }
    }
    // Item rules apply only to arrays; an object under a node with items is checked only by the
    // object rules above.
    if (items && v.is_array()) {
      for (std::size_t i = 0; i < v.size(); ++i) {
        TRY(items->Check(v[i], Where{.parent = &where, .index = i, .is_index = true}));
      }
    }
    return {};
  }

  // A value written ahead as JSON text: its first character tells its kind, which is all that
  // most checks need. An array's items are checked through the text; any other node that looks
  // inside reads the text back.
  Status CheckText(const OrderedJson& v, const Where& where) const {
    // The JSON text is held as binary bytes; here they are viewed as characters without copying.
    const auto& bin = v.get_binary();
    return CheckText(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()),
                     where);
  }
  Status CheckText(std::string_view text, const Where& where) const {
    // Leading space is trimmed. Text that is all space becomes empty, because npos is clamped to
    // the size.
    text.remove_prefix(std::min(text.find_first_not_of(" \t\r\n"), text.size()));
    const unsigned bits = TextKind(text);
    if (!(kinds & bits)) {
      return Fail(Errorf("{}: has type {}, want {}", where.Text(), KindName(bits), want));
    }
    // When nothing looks inside, the kind from the first character settles the check without
    // parsing.
    if (!inside) return {};
    if (bits == kArray) {
      // Object rules do not apply to an array: only its items are checked.
      if (!items) return {};
      std::size_t index = 0;
      Status failed;
      bool whole = EachElement(text, [&](std::string_view item) {
        failed =
            items->CheckText(item, Where{.parent = &where, .index = index++, .is_index = true});
        return bool(failed);
      });
      // An item that failed is returned as it is. If every item passed and the text read to its
      // end as an array, the array passes. Otherwise the text falls through to be parsed, and its
      // parse error is reported.
      if (!failed || whole) return failed;
    }
    // Number text is kept, so integer checks go by the characters as written rather than by a
    // converted double.
    auto read = ParseJson(text, {.keep_number_text = true});
    if (!read) return Fail(Errorf("{}: {}", where.Text(), read.error().Message()));
    return Check(*read, where);
  }
};

// The node tree is built once from the schema and shared read-only, so copies of a Validator share
// one tree.
Validator::Validator(const OrderedJson& schema) : root_(std::make_shared<const Node>(schema)) {}

Status Validator::Check(const OrderedJson& value) const { return root_->Check(value, Where{}); }

// Builds the tree anew on each call; repeated checks against one schema should hold a Validator
// instead.
Status Check(const OrderedJson& schema, const OrderedJson& value) {
  return Validator(schema).Check(value);
}

}  // namespace schema

namespace {

// The standard JSON-RPC 2.0 error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// A tool's structured output text above this is not kept for the next answer.
constexpr std::size_t kKeptStructuredMost = 8 << 20;

OrderedJson RpcError(int code, std::string_view message) {
  return {{"code", code}, {"message", message}};
}

OrderedJson Envelope(const OrderedJson& id, const char* key, OrderedJson body) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {key, std::move(body)}};
}

OrderedJson TextContent(std::string text) {
  return OrderedJson::array({{{"type", "text"}, {"text", std::move(text)}}});
}

// A failing tool answers with a result marked isError rather than a JSON-RPC error, so the message
// reaches the model as content.
OrderedJson ToolError(std::string_view message) {
  return {{"content", TextContent(std::string(message))}, {"isError", true}};
}

// The message read with every number as its text gives the id as sent; the parameters take
// binary numbers, as a plain read gives them. Fails on a number out of range.
Result<OrderedJson> BinaryNumbers(const OrderedJson& j) {
  // Number text is parsed again into a binary number. Arrays and objects are copied and rebuilt
  // element by element.
  if (IsNumberText(j)) return ParseJson(NumberText(j));
  if (j.is_array() || j.is_object()) {
    OrderedJson out = j;
    // The first number that is out of range fails the whole conversion.
    for (auto it = out.begin(); it != out.end(); ++it) *it = TRY(BinaryNumbers(*it));
    return out;
  }
  return j;
}

// Only strings and numbers are accepted as ids, so a null id makes the request invalid.
bool IsRequestId(const OrderedJson& id) {
  return id.is_string() || id.is_number() || IsNumberText(id);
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

// Schemas are read into validators once, at registration. An output validator exists only when an
// output schema is given.
void Server::AddTool(Tool tool) {
  schema::Validator input(tool.input_schema);
  std::optional<schema::Validator> output;
  if (!tool.output_schema.is_null()) output.emplace(tool.output_schema);
  tools_.push_back({std::move(tool), std::move(input), std::move(output)});
}

// A supported version that the client asks for is echoed back. For example, "2025-06-18" is
// answered with itself, while an unknown version gets the newest in the list.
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

// Lists tools in the order they were added. outputSchema and annotations appear only when they are
// set.
OrderedJson Server::ListTools() const {
  OrderedJson tools = OrderedJson::array();
  for (const auto& registered : tools_) {
    const Tool& tool = registered.tool;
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
  // A missing name and an unknown tool are both protocol errors (-32602), not tool errors.
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    return answer("error", RpcError(kInvalidParams, "tools/call needs the tool's name"));
  }
  std::string name = params["name"].get<std::string>();
  auto tool = std::ranges::find(
      tools_, name, [](const Registered& r) -> const std::string& { return r.tool.name; });
  if (tool == tools_.end()) {
    return answer("error", RpcError(kInvalidParams, fmt::format("unknown tool \"{}\"", name)));
  }
  OrderedJson arguments = OrderedJson::object();
  // Absent or null arguments become an empty object, so a schema with required keys still fails
  // them with its usual message.
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) arguments = *a;
  // Invalid arguments are answered as a tool error result, and the handler does not run.
  if (auto checked = tool->input.Check(arguments); !checked) {
    return answer("result", ToolError(fmt::format("invalid arguments for tool \"{}\": {}", name,
                                                  checked.error().Message())));
  }
  Result<OrderedJson> out = tool->tool.handler(ctx, arguments);
  if (!out) return answer("result", ToolError(out.error().Message()));
  if (tool->output) {
    if (auto checked = tool->output->Check(*out); !checked) {
      return answer("result", ToolError(fmt::format("tool \"{}\" gave an invalid result: {}", name,
                                                    checked.error().Message())));
    }
  }
  // The structured output is written once and spliced in twice: as the text content and as
  // the structured content. Both are written into room kept from this thread's last answer.
  thread_local std::string structured;
  // The thread's buffer is reused from call to call, so it is cleared before writing.
  structured.clear();
  AppendJson(structured, *out);
  std::string text = TakeAnswerRoom();
  // The result holds the structured text twice, once escaped as a string and once raw, plus room
  // for the envelope. Escaping can make the text longer still, so this reserve is only a hint.
  text.reserve(structured.size() * 2 + 128);
  // Written by hand in the same key order as Envelope (jsonrpc, id, result), so the structured
  // text is written once instead of twice.
  text += R"({"jsonrpc":"2.0","id":)";
  AppendJson(text, id);
  text += R"(,"result":{"content":[{"type":"text","text":)";
  AppendJsonString(text, structured);
  text += R"(}],"structuredContent":)";
  text += structured;
  text += "}}";
  // A buffer grown past 8 << 20 bytes (8,388,608) is released, so one large result does not stay
  // held by the thread.
  if (structured.capacity() > kKeptStructuredMost) structured = {};
  return text;
}

// Returns the answer's JSON text, or an empty string when the message needs no answer.
std::string Server::Respond(const Context& ctx, const OrderedJson& message) const {
  // A message that is not an object is answered as an invalid request with a null id.
  if (!message.is_object()) {
    return WriteJson(Envelope(nullptr, "error", RpcError(kInvalidRequest, "invalid request")));
  }
  auto method = message.find("method");
  auto id = message.find("id");
  if (method == message.end()) return {};  // a response of the client's: nothing to say
  if (id == message.end()) return {};      // a notification
  const OrderedJson& rid = *id;
  auto version = message.find("jsonrpc");
  if (!method->is_string() || version == message.end() || !version->is_string() ||
      version->get_ref<const std::string&>() != "2.0" || !IsRequestId(rid)) {
    // The id is echoed only when it is valid; otherwise the error carries null.
    return WriteJson(Envelope(IsRequestId(rid) ? rid : OrderedJson(), "error",
                              RpcError(kInvalidRequest, "invalid request")));
  }
  const std::string name = method->get<std::string>();
  auto given = message.find("params");
  // Absent params become an empty object, so every method sees an object or the value the client
  // sent.
  auto params = BinaryNumbers(given == message.end() ? OrderedJson::object() : *given);
  if (!params) {
    return WriteJson(Envelope(rid, "error", RpcError(kInvalidParams, params.error().Message())));
  }
  if (name == "tools/call") return CallTool(ctx, rid, *params);
  if (name == "initialize") return WriteJson(Envelope(rid, "result", Initialize(*params)));
  if (name == "ping") return WriteJson(Envelope(rid, "result", OrderedJson::object()));
  if (name == "tools/list") return WriteJson(Envelope(rid, "result", ListTools()));
  return WriteJson(Envelope(rid, "error", RpcError(kMethodNotFound, "method not found: " + name)));
}

// Parses the answer text back into JSON. Null means no answer, or text that does not parse.
OrderedJson Server::Handle(const Context& ctx, const OrderedJson& message) const {
  std::string text = Respond(ctx, message);
  if (text.empty()) return nullptr;
  return ParseJson(text).value_or(nullptr);
}

HttpResponse Server::ServeHttp(const Context& ctx, const HttpRequest& request) const {
  // Only POST is served; any other method gets a 405 with an Allow header naming POST.
  if (request.method != "POST") {
    HttpResponse r = HttpResponse::Text(405, "method not allowed");
    r.headers.emplace_back("Allow", "POST");
    return r;
  }
  // An absent version header is accepted. A present one must name a listed version.
  if (auto version = request.Header("Mcp-Protocol-Version");
      version && std::ranges::find(kProtocolVersions, *version) == kProtocolVersions.end()) {
    return HttpResponse::Text(400, "unsupported protocol version: " + *version);
  }
  auto type = request.Header("Content-Type").value_or("");
  // A substring test, so "application/json; charset=utf-8" passes.
  if (type.find("application/json") == std::string::npos) {
    return HttpResponse::Text(415, "content type must be application/json");
  }
  // Number text is kept so that ids are echoed exactly as written; BinaryNumbers converts the
  // numbers in params.
  auto parsed = ParseJson(request.body, {.keep_number_text = true});
  if (!parsed) {
    return JsonAnswer(400, Envelope(nullptr, "error", RpcError(kParseError, "parse error")));
  }
  // A batch is answered in order, one entry per request; notifications and client responses leave
  // no entry.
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
    // A batch of only notifications gets 202 with no body, as does a single notification below.
    if (answers.empty()) return HttpResponse{.status = 202};
    return JsonText(200, answers + "]");
  }
  std::string answer = Respond(ctx, *parsed);
  if (answer.empty()) return HttpResponse{.status = 202};
  return JsonText(200, std::move(answer));
}

}  // namespace tessary::platform::mcp
