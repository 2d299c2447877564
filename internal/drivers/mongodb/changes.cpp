// Staged document edits: each change becomes the command it runs, checked against the stored copy
// when it runs; several run in one transaction.
#include <algorithm>
#include <chrono>

#include "internal/base/json.h"
#include "internal/drivers/mongodb/session.h"
#include "internal/telemetry/telemetry.h"

namespace tessary::drivers::mongodb {

namespace {

// One change, ready to run: the old and new documents and the command the preview shows.
struct Planned {
  // Copied into the statement PrepareChanges returns for this change.
  std::string key;
  std::string kind;
  // The database; table is the collection, used for the collection handle and the rename
  // namespaces.
  std::string schema;
  std::string table;
  // Read from the change's original document; an empty document when there is none.
  BsonPtr old_doc;
  BsonPtr new_doc;
  // Left null for inserts.
  BsonPtr id_filter;  // {"_id": the old document's _id}
  // Shown as the preview for every kind, but only a rename runs this command itself; the other
  // kinds run through the collection helpers with the documents above.
  BsonPtr command;
};

// A document of a change: text is read as Extended JSON, any other value written as JSON first.
Result<BsonPtr> ReadDocument(const OrderedJson& v) {
  // An object is written back to JSON and reparsed, so wrappers such as {"$oid": ...} become typed
  // BSON values.
  return ReadExtendedJson(v.is_string() ? v.get<std::string>() : WriteJson(v));
}

// The "document" member, or null when the value is not an object or the member is absent or JSON
// null.
const OrderedJson* DocumentOf(const OrderedJson& object) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find("document");
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Equal typed values: the same BSON type and bytes.
bool SameValue(const bson_iter_t& a, const bson_iter_t& b) {
  // Wrapping both under the same key lets bson_equal compare type and bytes, so an int32 1 and an
  // int64 1 differ and a retyped _id counts as changed.
  auto da = Wrap("v", *bson_iter_value(const_cast<bson_iter_t*>(&a)));
  auto db = Wrap("v", *bson_iter_value(const_cast<bson_iter_t*>(&b)));
  return bson_equal(da.get(), db.get());
}

// The old and the new document of one change.
Status ChangeDocument(const driver::Change& change, Planned& out) {
  // Empty by default, so an insert with no original and a delete with no new values still have
  // documents to read.
  out.old_doc.reset(bson_new());
  out.new_doc.reset(bson_new());
  // A bad original passes libbson's error through unwrapped; a bad new document gets the "invalid
  // document JSON" prefix.
  if (const auto* old = DocumentOf(change.original)) out.old_doc = TRY(ReadDocument(*old));
  if (const auto* doc = DocumentOf(change.values)) {
    auto read = ReadDocument(*doc);
    if (!read) return Fail(Error::Wrap(read.error(), "invalid document JSON"));
    out.new_doc = std::move(*read);
  } else if (change.kind == "update" || change.kind == "insert") {
    // Without a document the write would store {_id} alone: refused, as an SQL update without
    // changed fields is.
    return Fail(change.kind + " has no document value");
  }
  bson_iter_t old_id;
  const bool has_old_id = Find(*out.old_doc, "_id", old_id);
  if (change.kind != "insert") {
    // Deletes and updates both need the old _id to find the stored copy.
    if (!has_old_id) return Fail("document _id is required");
    out.id_filter = Wrap("_id", *bson_iter_value(&old_id));
  }
  if (change.kind == "update") {
    bson_iter_t new_id;
    if (!Find(*out.new_doc, "_id", new_id)) {
      // An update without _id gets the old one put first: old {_id:1,a:"x"} and new {a:"z"} give
      // {_id:1,a:"z"}.
      BsonPtr with_id = Wrap("_id", *bson_iter_value(&old_id));
      bson_concat(with_id.get(), out.new_doc.get());
      out.new_doc = std::move(with_id);
    } else if (!SameValue(old_id, new_id)) {
      return Fail("MongoDB _id cannot be changed");
    }
  }
  return {};
}

Result<std::vector<Planned>> Plan(const driver::Connection& conn,
                                  const driver::ChangeRequest& req) {
  // Refused before any change is read.
  if (conn.read_only) return Fail("connection is read-only");
  if (req.changes.empty()) return Fail("no changes");
  std::vector<Planned> out;
  for (const auto& change : req.changes) {
    Planned p;
    p.key = change.key;
    p.kind = change.kind;
    p.schema = change.schema;
    p.table = change.table;
    if (change.kind == "rename_table") {
      std::string name;
      // Only a string value is taken; any other leaves the name empty.
      if (auto it = change.values.find("name"); it != change.values.end() && it->is_string()) {
        name = it->get<std::string>();
      }
      // all_of is true on an empty string, so both "" and "  " are refused.
      const bool blank =
          std::ranges::all_of(name, [](unsigned char c) { return std::isspace(c) != 0; });
      if (blank || name.find('\0') != std::string::npos) {
        return Fail("a collection name is required");
      }
      // Both namespaces use the change's database, so a rename never moves a collection to another
      // database.
      const std::string from = change.schema + "." + change.table;
      const std::string to = change.schema + "." + name;
      // dropTarget false makes the server refuse when the target collection exists rather than
      // replace it.
      p.command.reset(BCON_NEW("renameCollection", BCON_UTF8(from.c_str()), "to",
                               BCON_UTF8(to.c_str()), "dropTarget", BCON_BOOL(false)));
      out.push_back(std::move(p));
      continue;
    }
    // Any key besides "document" is refused, which is how edits to the _id column are turned away.
    for (const auto& [k, v] : change.values.items()) {
      if (k != "document") return Fail("edit the document JSON; the _id column is read-only");
    }
    if (change.schema.empty() || change.table.empty()) {
      return Fail("database and collection are required");
    }
    TRY(ChangeDocument(change, p));
    const char* table = change.table.c_str();
    if (change.kind == "delete") {
      // Matches by _id alone and removes at most one document.
      p.command.reset(BCON_NEW("delete", BCON_UTF8(table), "deletes", "[", "{", "q",
                               BCON_DOCUMENT(p.id_filter.get()), "limit", BCON_INT32(1), "}", "]"));
    } else if (change.kind == "insert") {
      p.command.reset(BCON_NEW("insert", BCON_UTF8(table), "documents", "[",
                               BCON_DOCUMENT(p.new_doc.get()), "]"));
    } else if (change.kind == "update") {
      // The filter is the entire old document, so the update only matches a copy that is unchanged
      // since it was loaded.
      p.command.reset(BCON_NEW("update", BCON_UTF8(table), "updates", "[", "{", "q",
                               BCON_DOCUMENT(p.old_doc.get()), "u", BCON_DOCUMENT(p.new_doc.get()),
                               "}", "]"));
    } else {
      return Fail("unsupported document change");
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Zero when the reply has no such key.
int64_t ReplyCount(const bson_t& reply, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, &reply, key) ? bson_iter_as_int64(&it) : 0;
}

// Runs one document change, in session's transaction when one is given. The server's reply is
// left in reply (its error labels tell the transaction runner whether to retry).
Status RunChange(mongoc_client_t* client, mongoc_client_session_t* session, const Planned& p,
                 bson_t* reply) {
  CollectionPtr coll(mongoc_client_get_collection(client, p.schema.c_str(), p.table.c_str()));
  BsonPtr opts(bson_new());
  bson_error_t error;
  // Adds the session to opts so the write joins the session's transaction.
  if (session && !mongoc_client_session_append(session, opts.get(), &error)) {
    // The reply is initialized on this early return too, so the caller can destroy it on every
    // path.
    bson_init(reply);
    return Fail(MongoError(error));
  }
  bool ok = false;
  if (p.kind == "delete") {
    ok = mongoc_collection_delete_one(coll.get(), p.id_filter.get(), opts.get(), reply, &error);
    // A successful delete of nothing means another writer removed the document.
    if (ok && ReplyCount(*reply, "deletedCount") == 0) return Fail("document no longer exists");
  } else if (p.kind == "insert") {
    ok = mongoc_collection_insert_one(coll.get(), p.new_doc.get(), opts.get(), reply, &error);
  } else {
    // The whole old document is the filter: any field changed since load, or fields in another
    // order, leaves matchedCount at zero.
    ok = mongoc_collection_replace_one(coll.get(), p.old_doc.get(), p.new_doc.get(), opts.get(),
                                       reply, &error);
    if (ok && ReplyCount(*reply, "matchedCount") == 0) {
      return Fail("document changed; refresh before committing");
    }
  }
  if (!ok) return Fail(MongoError(error));
  return {};
}

// The state RunBatch receives through the runner's void pointer.
struct Batch {
  const Context* ctx;
  mongoc_client_t* client;
  const std::vector<Planned>* changes;
  std::optional<Error> failure;  // the callback's own failure in its last attempt
};

// Called by the transaction runner, possibly several times when an attempt fails with a transient
// error.
bool RunBatch(mongoc_client_session_t* session, void* data, bson_t** reply, bson_error_t* error) {
  auto* batch = static_cast<Batch*>(data);
  // Cleared at each attempt so the failure of an earlier try is not reported after a later one.
  batch->failure.reset();
  auto fail = [&](Error err) {
    // The message is copied into the runner's bson_error_t; the Error itself is kept for Apply to
    // report.
    bson_set_error(error, MONGOC_ERROR_COMMAND, MONGOC_ERROR_COMMAND_INVALID_ARG, "%s",
                   err.Message().c_str());
    batch->failure = std::move(err);
    return false;
  };
  for (const auto& p : *batch->changes) {
    // The runner retries transient failures for far longer than a batch may take.
    if (auto err = batch->ctx->Err()) return fail(*err);
    bson_t op_reply;
    auto done = RunChange(batch->client, session, p, &op_reply);
    if (!done) {
      *reply = bson_copy(&op_reply);
      bson_destroy(&op_reply);
      return fail(done.error());
    }
    bson_destroy(&op_reply);
  }
  return true;
}

}  // namespace

// Planning only: no connection is borrowed and nothing runs.
Result<std::vector<driver::Statement>> Session::PrepareChanges(const Context&,
                                                               const driver::ChangeRequest& req) {
  auto planned = TRY(Plan(conn_, req));
  std::vector<driver::Statement> out;
  for (const auto& p : planned) {
    const std::string text = RelaxedJson(*p.command);
    // The relaxed JSON of the command is both the preview and the statement text, with no
    // arguments.
    out.push_back({.preview = text, .key = p.key, .sql = text});
  }
  return out;
}

Result<int64_t> Session::ApplyChanges(const Context& ctx, const driver::ChangeRequest& req) {
  // Apply runs inside a telemetry step named for this operation.
  return telemetry::InStep(ctx, "mongodb.apply-changes",
                           [&](const Context& c, const auto&) { return Apply(c, req); });
}

Result<int64_t> Session::Apply(const Context& ctx, const driver::ChangeRequest& req) {
  auto planned = TRY(Plan(conn_, req));
  const bool rename =
      std::ranges::any_of(planned, [](const Planned& p) { return p.kind == "rename_table"; });
  if (rename && planned.size() > 1) {
    return Fail("commit collection renames separately from document changes");
  }
  // Checked before a connection is borrowed.
  if (auto err = ctx.Err()) return Fail(*err);
  auto lease = TRY(Borrow(ctx));
  if (rename) {
    bson_t reply;
    bson_error_t error;
    // renameCollection runs against the admin database; its reply is discarded.
    const bool ok = mongoc_client_command_with_opts(lease->get(), "admin", planned[0].command.get(),
                                                    nullptr, nullptr, &reply, &error);
    bson_destroy(&reply);
    if (!ok) return Fail(MongoError(error));
    return 1;
  }
  // One change runs without a session or transaction, so it works on a standalone server.
  if (planned.size() == 1) {
    bson_t reply;
    auto done = RunChange(lease->get(), nullptr, planned[0], &reply);
    bson_destroy(&reply);
    if (!done) return Fail(done.error());
    return 1;
  }
  bson_error_t error;
  mongoc_client_session_t* session = mongoc_client_start_session(lease->get(), nullptr, &error);
  if (!session) return Fail(MongoError(error));
  mongoc_transaction_opt_t* txn = mongoc_transaction_opts_new();
  // The remaining deadline bounds the commit, at least 1 ms: 0.4 ms left truncates to 0 and is
  // raised to 1.
  if (auto left = ctx.Remaining()) {
    mongoc_transaction_opts_set_max_commit_time_ms(
        txn,
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(*left).count()));
  }
  Batch batch{.ctx = &ctx, .client = lease->get(), .changes = &planned};
  // The runner starts the transaction, calls RunBatch, commits, and retries transient failures.
  const bool ok =
      mongoc_client_session_with_transaction(session, RunBatch, txn, &batch, nullptr, &error);
  mongoc_transaction_opts_destroy(txn);
  mongoc_client_session_destroy(session);
  if (!ok) {
    // The callback's own error, such as a conflict, is preferred to the runner's.
    Error cause = batch.failure ? *batch.failure : MongoError(error);
    return Fail(
        Error::Wrap(cause, "atomic document batches require a replica set or sharded cluster"));
  }
  // Every planned change ran in the committed transaction.
  return static_cast<int64_t>(planned.size());
}

}  // namespace tessary::drivers::mongodb
