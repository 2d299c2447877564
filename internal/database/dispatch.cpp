// Call: the interface's calls decoded, given their deadlines and handed to the service's
// operations, with the answers as JSON values.
#include <unordered_map>

#include "internal/base/version.h"
#include "internal/database/internal.h"
#include "internal/database/tunnel.h"
#include "internal/driver/registry.h"

namespace tessary::database {

namespace {

using namespace std::chrono_literals;
using telemetry::Outcome;

// The deadline Call gives each row's call context. Rows that pass a.step instead (save, delete)
// run without it, and the session may see shorter deadlines set further in, such as the 30, 15 and
// 5 seconds the dispatch test expects.
constexpr auto kCallTimeout = 35s;

// Turns an operation's Result into an Outcome. An error passes through as the answer's error. A
// value picks its JSON form at compile time: its own ToJson first, then JsonOf for vectors, else
// the OrderedJson constructor for plain values such as counts, flags and strings.
template <typename T>
Outcome Answer(Result<T> r) {
  if (!r) return Outcome(std::move(r.error()));
  // The branches are tried in order, so a type with ToJson uses it even when it is also a vector.
  if constexpr (requires { r->ToJson(); }) {
    return Outcome(r->ToJson());
  } else if constexpr (IsVector<T>::value) {
    return Outcome(JsonOf(*r));
  } else {
    return Outcome(OrderedJson(*r));
  }
}

// For operations that return only a Status: the Outcome carries it as is, so success gives an
// answer with neither result nor error.
Outcome Answer(const Status& s) { return Outcome(s); }

// The partial-commit answer of "applyChanges", when err carries one.
std::optional<OrderedJson> PartialCommitAnswer(const Error& err) {
  auto partial = driver::AsPartialCommit(err);
  if (!partial) return std::nullopt;
  // The innermost error carrying the record wraps the cause whose message the page shows.
  Error carrier = err;
  // Walks down the cause chain while each cause is itself a partial commit. For
  // Error::Wrap(partial, "apply") the carrier starts as the wrapper, moves to the partial commit,
  // and stops there because its cause ("UNIQUE constraint failed: t.id") carries no record.
  for (auto c = carrier.Cause(); c && driver::AsPartialCommit(*c); c = carrier.Cause())
    carrier = *c;
  auto cause = carrier.Cause();
  OrderedJson keys = OrderedJson::array();
  for (const auto& key : partial->completed_keys) keys.push_back(key);
  OrderedJson out = OrderedJson::object();
  out["affected"] = partial->affected;
  out["completedKeys"] = std::move(keys);
  // Without a cause, the carrier's own message is shown.
  out["error"] = cause ? cause->Message() : carrier.Message();
  return out;
}

// The editMode payload. enabled is optional, so an absent key reaches the service as nullopt
// rather than false; the dispatch test expects an absent key to answer true.
struct EditModeRequest {
  std::string id;
  std::optional<bool> enabled;

  // Visits each member with its JSON key. "editModeRequest" is the record name that decode errors
  // report, as in "cannot read string into editModeRequest.enabled".
  template <class F>
  void Fields(F& f) {
    f("id", id);
    f("enabled", enabled);
  }
  static Result<EditModeRequest> FromJson(const OrderedJson& j) {
    return RecordFromJson<EditModeRequest>(j, "editModeRequest");
  }
};

}  // namespace

// Every row shares one signature, so the lookup table holds plain function pointers with no
// captured state.
struct Service::Methods {
  // One call as a row of the table sees it.
  struct Args {
    Service& service;
    const Context& step;  // the dispatch step, without the call's deadline
    const Context& call;  // with the call's 35 seconds
    std::string_view payload;
    const OrderedJson* body;  // the decoded payload; null when it was empty
    // The payload read as a driver::Request; it stays default-constructed when the payload was
    // empty.
    const driver::Request& req;

    // The payload as another record; an empty payload fails as the decoder does.
    template <typename T>
    Result<T> Decode() const {
      // With no body, the empty payload is parsed again only to obtain the parser's own failure,
      // so "save" with "" answers "unexpected end of input at offset 0".
      if (!body) return Fail(ParseJson(payload).error());
      // Decodes from the body Call already parsed with number text kept, so change batches reach
      // the engines with their digits intact.
      return T::FromJson(*body);
    }
  };
  using Handler = Outcome (*)(const Args&);

  // Answers from the service's records directly; no context or payload is read.
  static Outcome Connections(const Args& a) { return Outcome(JsonOf(a.service.Connections())); }
  static Outcome Save(const Args& a) {
    auto conn = a.Decode<driver::Connection>();
    if (!conn) return Outcome(conn.error());
    // Uses the step context, so saving a connection does not carry the call's deadline.
    return Answer(a.service.Save(a.step, std::move(*conn)));
  }
  static Outcome Test(const Args& a) {
    auto conn = a.Decode<driver::Connection>();
    if (!conn) return Outcome(conn.error());
    // Unlike Save, the test dial runs under the call's deadline.
    auto tested = a.service.Test(a.call, std::move(*conn));
    if (tested) return Outcome();
    // The SSH server's host key, when the dial saw it, comes with the error, to be trusted.
    if (auto key = tested.error().Detail<SSHHostKey>()) {
      OrderedJson seen = OrderedJson::object();
      seen["fingerprint"] = key->fingerprint;
      // This answer carries both a result and an error, so the page gets the fingerprint together
      // with the reason the test failed.
      return Outcome(std::move(seen), tested.error());
    }
    return Outcome(tested.error());
  }
  static Outcome Delete(const Args& a) { return Answer(a.service.Delete(a.step, a.req.id)); }
  static Outcome Drivers(const Args& a) { return Outcome(JsonOf(a.service.engines_.List())); }
  static Outcome Schemas(const Args& a) { return Answer(a.service.Schemas(a.call, a.req.id)); }
  static Outcome Tables(const Args& a) { return Answer(a.service.Tables(a.call, a.req)); }
  static Outcome Columns(const Args& a) { return Answer(a.service.Columns(a.call, a.req)); }
  static Outcome TableInfo(const Args& a) { return Answer(a.service.TableInfo(a.call, a.req)); }
  static Outcome Query(const Args& a) {
    // A stream request with execute set falls through to a plain query. Otherwise the answer is
    // only the stream's id, and its pages are later fetched through "queryStream".
    if (a.req.stream && !a.req.execute) {
      auto id = a.service.StartQueryStream(a.call, a.req);
      if (!id) return Outcome(id.error());
      OrderedJson out = OrderedJson::object();
      out["queryStream"] = std::move(*id);
      return Outcome(std::move(out));
    }
    return Answer(a.service.Query(a.call, a.req));
  }
  static Outcome QueryStream(const Args& a) {
    // Reads only request_id; an empty or unknown id answers the service's error ("query stream
    // expired" in the tests).
    auto answer = a.service.PollQueryStream(a.req.request_id);
    if (!answer) return Outcome(std::move(answer.error()));
    return Outcome(std::move(*answer));
  }
  static Outcome Cancel(const Args& a) {
    // Answers with neither result nor error, even for ids that are not running.
    a.service.Cancel(a.req.request_id);
    return Outcome();
  }
  static Outcome PreviewChanges(const Args& a) {
    auto batch = a.Decode<driver::ChangeRequest>();
    if (!batch) return Outcome(batch.error());
    return Answer(a.service.PrepareChanges(a.call, *batch));
  }
  static Outcome ApplyChanges(const Args& a) {
    auto batch = a.Decode<driver::ChangeRequest>();
    if (!batch) return Outcome(batch.error());
    auto applied = a.service.ApplyChanges(a.call, *batch);
    // Success answers the affected count as a bare number, e.g. 3 for a batch of three changes.
    if (applied) return Outcome(OrderedJson(*applied));
    // A partial commit answers the object alone, with no error set, so the page can tell which
    // keys were committed.
    if (auto partial = PartialCommitAnswer(applied.error())) return Outcome(std::move(*partial));
    // Any other failure answers 0 together with the error.
    return Outcome(OrderedJson(int64_t{0}), applied.error());
  }
  static Outcome Processes(const Args& a) { return Answer(a.service.Processes(a.call, a.req)); }
  static Outcome CancelProcess(const Args& a) {
    return Answer(a.service.CancelProcess(a.call, a.req));
  }
  static Outcome Indexes(const Args& a) { return Answer(a.service.Indexes(a.call, a.req)); }
  static Outcome Routines(const Args& a) { return Answer(a.service.Routines(a.call, a.req)); }
  static Outcome SaveRoutine(const Args& a) {
    auto save = a.Decode<driver::RoutineSave>();
    if (!save) return Outcome(save.error());
    return Answer(a.service.SaveRoutine(a.call, *save));
  }
  static Outcome EditMode(const Args& a) {
    auto r = a.Decode<EditModeRequest>();
    if (!r) return Outcome(r.error());
    // Needs neither context; only the decoded id and optional flag reach the service.
    return Answer(a.service.EditMode(r->id, r->enabled));
  }
  static Outcome ConnectionStatus(const Args& a) {
    return Answer(a.service.ConnectionStatus(a.call, a.req.id));
  }
  static Outcome Disconnect(const Args& a) { return Answer(a.service.Disconnect(a.req.id)); }
  static Outcome Reconnect(const Args& a) { return Answer(a.service.Reconnect(a.call, a.req.id)); }
  static Outcome StartExport(const Args& a) {
    auto req = a.Decode<ExportRequest>();
    if (!req) return Outcome(req.error());
    return Answer(a.service.StartExport(a.call, *req));
  }
  static Outcome ExportStatus(const Args& a) {
    return Answer(a.service.ExportStatus(a.req.request_id));
  }
  static Outcome CancelExport(const Args& a) {
    a.service.CancelExport(a.req.request_id);
    // Answers true whatever the request id.
    return Outcome(OrderedJson(true));
  }
  static Outcome SSHFingerprint(const Args& a) {
    auto conn = a.Decode<driver::Connection>();
    if (!conn) return Outcome(conn.error());
    // Only the ssh part of the decoded connection is used, and the dial runs under the call's
    // deadline.
    return Answer(database::SSHFingerprint(a.call, conn->ssh));
  }
  static Outcome ExportConnections(const Args& a) {
    auto r = a.Decode<ArchiveRequest>();
    if (!r) return Outcome(r.error());
    return Answer(a.service.ExportConnections(*r));
  }
  static Outcome ImportConnections(const Args& a) {
    auto r = a.Decode<ArchiveRequest>();
    if (!r) return Outcome(r.error());
    return Answer(a.service.ImportConnections(a.call, *r));
  }
  static Outcome Settings(const Args& a) { return Outcome(a.service.CurrentSettings().ToJson()); }
  static Outcome SaveSettings(const Args& a) {
    auto settings = a.Decode<database::Settings>();
    if (!settings) return Outcome(settings.error());
    return Answer(a.service.SaveSettings(*settings));
  }
  // The tests show an unknown id answering an empty list rather than an error.
  static Outcome Stash(const Args& a) { return Outcome(JsonOf(a.service.Stash(a.req.id))); }
  static Outcome ClearStash(const Args& a) {
    a.service.ClearStash(a.req.id);
    return Outcome(OrderedJson(true));
  }

  // The map is built once, on first use, and its keys are views of string literals. A match must
  // be exact, so "Query" is unknown. nullptr means no such row.
  static Handler Find(std::string_view method) {
    static const std::unordered_map<std::string_view, Handler> table = {
        {"connections", Connections},
        {"save", Save},
        {"test", Test},
        {"delete", Delete},
        {"drivers", Drivers},
        {"schemas", Schemas},
        {"tables", Tables},
        {"columns", Columns},
        {"tableInfo", TableInfo},
        {"query", Query},
        {"queryStream", QueryStream},
        {"cancel", Cancel},
        {"previewChanges", PreviewChanges},
        {"applyChanges", ApplyChanges},
        {"processes", Processes},
        {"cancelProcess", CancelProcess},
        {"indexes", Indexes},
        {"routines", Routines},
        {"saveRoutine", SaveRoutine},
        {"editMode", EditMode},
        {"connectionStatus", ConnectionStatus},
        {"disconnect", Disconnect},
        {"reconnect", Reconnect},
        {"settings", Settings},
        {"saveSettings", SaveSettings},
        {"stash", Stash},
        {"clearStash", ClearStash},
        {"startExport", StartExport},
        {"exportStatus", ExportStatus},
        {"cancelExport", CancelExport},
        {"sshFingerprint", SSHFingerprint},
        {"exportConnections", ExportConnections},
        {"importConnections", ImportConnections},
    };
    auto it = table.find(method);
    return it == table.end() ? nullptr : it->second;
  }
};

telemetry::Outcome Service::Call(const Context& ctx, std::string_view method,
                                 std::string_view payload) {
  return telemetry::InStep(
      ctx, "database.dispatch", [&](const Context& step_ctx, const telemetry::Span&) -> Outcome {
        // Answered before any payload is read, so appInfo succeeds even for malformed JSON.
        if (method == "appInfo") {
          OrderedJson info = OrderedJson::object();
          info["version"] = kAppVersion;
          info["build"] = kAppBuild;
          return Outcome(std::move(info));
        }
        // The backup methods decode their own payloads and take no deadline from the call.
        if (auto backup = BackupCall(step_ctx, method, payload)) return std::move(*backup);
        // Numbers stay their decimal text, so change batches reach the engines exact; every other
        // record reads its integers from that text.
        std::optional<OrderedJson> body;
        // Stays default-constructed for an empty payload; rows that need an id then fail in the
        // service, e.g. "connection not found".
        driver::Request req;
        // Only a truly empty payload skips parsing. "  " fails at offset 2, and "null" parses and
        // is read as an empty request.
        if (!payload.empty()) {
          auto parsed = ParseJson(payload, {.keep_number_text = true});
          // Parsing comes before the method lookup, so an unknown method with bad JSON reports the
          // JSON error, not "unknown operation".
          if (!parsed) return Outcome(parsed.error());
          // Every payload must also read as a Request, even for rows that decode another record.
          // Keys a Request lacks are ignored, whatever their values.
          auto r = driver::Request::FromJson(*parsed);
          if (!r) return Outcome(r.error());
          req = std::move(*r);
          body = std::move(*parsed);
        }
        // The deadline starts only after parsing. end is bound to cancel for the scope of this
        // lambda, so work that must outlive the call needs its own context.
        auto [call_ctx, cancel] = step_ctx.WithTimeoutAndCancel(kCallTimeout);
        CancelOnExit end{cancel};
        Methods::Handler handler = Methods::Find(method);
        if (!handler) return Outcome(Error("unknown operation"));
        // body points into the optional in this frame, so it is valid only while the handler runs.
        return handler({*this, step_ctx, call_ctx, payload, body ? &*body : nullptr, req});
      });
}

}  // namespace tessary::database
