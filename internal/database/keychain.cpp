// The Vault on the Secret Service through libsecret's asynchronous calls. They run on a private
// GLib main context iterated by the Keychain's own thread; a caller only posts its call there and
// waits for the outcome, bounded by its context and the Keychain's time-out. An abandoned call is
// cancelled through its GCancellable and finishes on the keyring thread whenever it can.
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/timers.h"
#include "internal/database/vault.h"

namespace tessary::database {

namespace {

constexpr char kServiceName[] = "Tessary";
// How long closing waits for cancelled calls to come back before it leaves them behind.
constexpr guint kCloseGraceMs = 2000;

// Entries carry the generic schema's "service" and "username" attributes; matching ignores the
// schema name so that entries stored by other Secret Service tools under the same pair are found.
const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

enum class Op { kGet, kSet, kDelete };

// One keyring call: begun and finished on the keyring thread, awaited by its caller.
struct Call {
  Call(Op o, std::string_view k) : op(o), key(k), cancellable(g_cancellable_new()) {}
  ~Call() { g_object_unref(cancellable); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const Op op;
  const std::string key;
  std::string value;  // Set: the secret to store; Get: the secret found
  GCancellable* const cancellable;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;           // the keyring answered
  bool ctx_ended = false;      // the caller's context ended first
  bool found = true;           // Get: an entry matched
  std::optional<Error> error;  // the keyring's failure
};

// Runs code called back from GLib, where no exception may pass.
template <typename F>
void Guarded(F&& fn) noexcept {
  try {
    fn();
  } catch (...) {
    ReportFault(std::current_exception(), "keychain");
  }
}

Error FromGError(GError* err) {
  Error out(err->message ? err->message : "unknown keyring error");
  g_error_free(err);
  return out;
}

}  // namespace

struct Keychain::Impl {
  explicit Impl(std::chrono::milliseconds t) : timeout(t), context(g_main_context_new()) {
    thread = std::thread([this] { Loop(); });
  }

  ~Impl() {
    Post([](Impl* self, std::shared_ptr<Call>) { self->BeginStop(); }, nullptr);
    thread.join();
    g_main_context_unref(context);
  }

  Status Run(const Context& ctx, const std::shared_ptr<Call>& call);

  // Keyring thread only below.
  void Loop();
  void BeginStop();
  void Begin(const std::shared_ptr<Call>& call);
  void Finish(const std::shared_ptr<Call>& call, std::optional<Error> error, bool found,
              std::string value);

  using Task = void (*)(Impl*, std::shared_ptr<Call>);
  void Post(Task task, std::shared_ptr<Call> call);

  const std::chrono::milliseconds timeout;
  GMainContext* const context;
  std::thread thread;
  bool stopping = false;
  bool give_up = false;
  std::set<std::shared_ptr<Call>> in_flight;
};

namespace {

struct Posted {
  Keychain::Impl* impl;
  Keychain::Impl::Task task;
  std::shared_ptr<Call> call;
};

// The user data of one libsecret call: keeps the call alive until its callback.
struct Pending {
  Keychain::Impl* impl;
  std::shared_ptr<Call> call;
};

void OnLookup(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* err = nullptr;
  SecretValue* value = secret_password_lookup_binary_finish(result, &err);
  Guarded([&] {
    if (err) return p->impl->Finish(p->call, FromGError(err), false, {});
    if (!value) return p->impl->Finish(p->call, std::nullopt, false, {});
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    p->impl->Finish(p->call, std::nullopt, true, std::string(bytes, length));
  });
  if (value) secret_value_unref(value);
}

// Store and clear give only success or an error; a clear that matched nothing (FALSE without an
// error) is a success too.
template <gboolean (*FinishFn)(GAsyncResult*, GError**)>
void OnDone(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* err = nullptr;
  FinishFn(result, &err);
  Guarded([&] {
    p->impl->Finish(p->call, err ? std::optional(FromGError(err)) : std::nullopt, true, {});
  });
}

}  // namespace

void Keychain::Impl::Post(Task task, std::shared_ptr<Call> call) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* posted = static_cast<Posted*>(data);
        Guarded([posted] { posted->task(posted->impl, posted->call); });
        return G_SOURCE_REMOVE;
      },
      new Posted{this, task, std::move(call)},
      [](gpointer data) { delete static_cast<Posted*>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
}

void Keychain::Impl::Loop() {
  g_main_context_push_thread_default(context);
  while (!stopping || (!in_flight.empty() && !give_up)) g_main_context_iteration(context, TRUE);
  // Drop the shared service proxy, whose signals would otherwise still be bound to our context.
  secret_service_disconnect();
  // Let the bus connection hand back what the dropped proxy left on our context.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
}

void Keychain::Impl::BeginStop() {
  stopping = true;
  for (const auto& call : in_flight) g_cancellable_cancel(call->cancellable);
  if (in_flight.empty()) return;
  GSource* grace = g_timeout_source_new(kCloseGraceMs);
  g_source_set_callback(
      grace,
      [](gpointer data) -> gboolean {
        static_cast<Impl*>(data)->give_up = true;
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(grace, context);
  g_source_unref(grace);
}

void Keychain::Impl::Begin(const std::shared_ptr<Call>& call) {
  if (g_cancellable_is_cancelled(call->cancellable)) {
    return Finish(call, Error("keyring call abandoned before it started"), false, {});
  }
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(kServiceName));
  g_hash_table_insert(attributes, const_cast<char*>("username"),
                      const_cast<char*>(call->key.c_str()));
  in_flight.insert(call);
  auto* pending = new Pending{this, call};
  switch (call->op) {
    case Op::kGet:
      secret_password_lookupv(Schema(), attributes, call->cancellable, OnLookup, pending);
      break;
    case Op::kSet: {
      SecretValue* value = secret_value_new(call->value.data(), call->value.size(), "text/plain");
      std::string label = std::string(kServiceName) + ": " + call->key;
      secret_password_storev_binary(Schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                    value, call->cancellable, OnDone<secret_password_store_finish>,
                                    pending);
      secret_value_unref(value);
      break;
    }
    case Op::kDelete:
      secret_password_clearv(Schema(), attributes, call->cancellable,
                             OnDone<secret_password_clear_finish>, pending);
      break;
  }
  g_hash_table_unref(attributes);
}

void Keychain::Impl::Finish(const std::shared_ptr<Call>& call, std::optional<Error> error,
                            bool found, std::string value) {
  in_flight.erase(call);
  {
    std::lock_guard lock(call->mu);
    call->done = true;
    call->error = std::move(error);
    call->found = found;
    call->value = std::move(value);
  }
  call->cv.notify_all();
}

Status Keychain::Impl::Run(const Context& ctx, const std::shared_ptr<Call>& call) {
  if (auto err = ctx.Err()) return Fail(Error::Wrap(*err, "keyring call not made"));
  Deadline deadline = SteadyClock::now() + timeout;
  if (auto ctx_deadline = ctx.GetDeadline(); ctx_deadline && *ctx_deadline < deadline) {
    deadline = *ctx_deadline;
  }
  Post([](Impl* self, std::shared_ptr<Call> c) { self->Begin(c); }, call);
  {
    CancelRegistration on_cancel = ctx.OnCancel([&call] {
      {
        std::lock_guard lock(call->mu);
        call->ctx_ended = true;
      }
      call->cv.notify_all();
    });
    std::unique_lock lock(call->mu);
    call->cv.wait_until(lock, deadline, [&] { return call->done || call->ctx_ended; });
    if (call->done) {
      if (call->error) return Fail(*call->error);
      return {};
    }
  }
  // No answer in time: abandon the call; the keyring thread sees it cancelled.
  g_cancellable_cancel(call->cancellable);
  Error cause = ctx.Err().value_or(kDeadlineExceeded);
  return Fail(Error::Wrap(cause, "no answer from the keyring"));
}

Keychain::Keychain(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>(timeout)) {}

Keychain::~Keychain() = default;

Result<std::string> Keychain::Get(const Context& ctx, std::string_view key) {
  auto call = std::make_shared<Call>(Op::kGet, key);
  TRY(impl_->Run(ctx, call));
  std::lock_guard lock(call->mu);
  if (!call->found) return Fail(kCredentialNotFound);
  return std::move(call->value);
}

Status Keychain::Set(const Context& ctx, std::string_view key, std::string_view value) {
  auto call = std::make_shared<Call>(Op::kSet, key);
  call->value = value;
  return impl_->Run(ctx, call);
}

Status Keychain::Delete(const Context& ctx, std::string_view key) {
  return impl_->Run(ctx, std::make_shared<Call>(Op::kDelete, key));
}

}  // namespace tessary::database
