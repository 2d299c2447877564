// The page: the app's URI scheme serving the embedded files, the navigation policy that keeps the
// view on the app, and the script bridge that takes the page's bound calls.
#include <libsoup/soup.h>

#include <atomic>
#include <cstring>

#include "internal/platform/desktop/application_impl.h"
#include "internal/platform/desktop/assets.h"
#include "internal/platform/desktop/renderer.h"

namespace tessary::platform::desktop {

namespace {

#ifdef NDEBUG
// Developer tools and console output to stdout are on only in builds without NDEBUG.
constexpr bool kDeveloperBuild = false;
#else
constexpr bool kDeveloperBuild = true;
#endif

// The scheme handler is registered once per process with no user data, so it finds the application
// through this. CreateView sets it and StopServing clears it.
Application::Impl* g_serving = nullptr;  // the application whose page the scheme serves

void ServeAsset(WebKitURISchemeRequest* request, gpointer) {
  Application::Impl* impl = g_serving;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<std::string> resource;
  // Only app addresses are mapped to a resource path. A null serving application, a foreign
  // address or an unmapped path all end as a 404.
  if (impl && uri && IsAppAddress(uri)) {
    resource = AssetResource(impl->options.assets, webkit_uri_scheme_request_get_path(request));
  }
  GBytes* bytes = nullptr;
  if (resource) {
    bytes = g_resources_lookup_data(resource->c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  }
  int status = bytes ? 200 : 404;
  // The 404 body is a 9-byte static text, so every path has bytes to stream and unref.
  if (!bytes) bytes = g_bytes_new_static("not found", 9);
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  // *resource is read only on a 200, which needs bytes, which in turn needs a resource.
  std::string type = status == 200 ? ContentType(*resource) : "text/plain; charset=utf-8";
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string& csp = impl ? impl->options.content_security_policy : std::string();
  soup_message_headers_append(
      headers, "Content-Security-Policy",
      csp.empty() ? std::string(kDefaultContentSecurityPolicy).c_str() : csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  // The memory stream holds its own reference to the bytes, so this drops the reference from the
  // lookup or from the static body.
  g_bytes_unref(bytes);
}

// The scheme is registered once per process on the shared web context.
void RegisterScheme() {
  // Later calls return at once, so a second CreateView does not register the scheme again.
  static bool done = false;
  if (done) return;
  done = true;
  std::string scheme(kScheme);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), ServeAsset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marked secure, the page runs as a secure context. Marked CORS-enabled, requests on the scheme
  // take part in CORS.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  // TRUE means the decision was made here. FALSE leaves other decision types, such as responses,
  // to WebKit's default.
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Navigations stay on the app's addresses. Any other address is ignored, and the view stays
      // where it was.
      if (uri && IsAppAddress(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // New windows are always refused, whatever their address.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// Whether the call carries the main frame's key as its "frame" entry.
bool FromMainFrame(JSCValue* value, const std::string& key) {
  // A call that is not an object, or that has a missing or non-string "frame", counts as not
  // coming from the main frame.
  if (!jsc_value_is_object(value)) return false;
  JSCValue* frame = jsc_value_object_get_property(value, "frame");
  bool same = false;
  if (jsc_value_is_string(frame)) {
    char* text = jsc_value_to_string(frame);
    if (text && std::strlen(text) == key.size()) {
      // Compared in full whatever the first difference, so the time taken shows nothing.
      unsigned char diff = 0;
      for (std::size_t i = 0; i < key.size(); ++i) diff |= (unsigned char)(text[i] ^ key[i]);
      same = diff == 0;
    }
    g_free(text);
  }
  g_object_unref(frame);
  return same;
}

gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  const char* page = impl->view ? webkit_web_view_get_uri(impl->view) : nullptr;
  // The checks run in order: the view's current address, then the frame key, then JSON conversion.
  // Only after all three is the reply held and the call dispatched.
  if (!page || !IsAppAddress(page)) {
    webkit_script_message_reply_return_error_message(reply, "calls are taken from the app only");
    return TRUE;
  }
  // Every frame of the page can post to the handler; only the runtime injected into the main
  // frame knows the key, so a call without it came from another frame (or went around the
  // runtime) and is refused.
  if (!FromMainFrame(value, impl->frame_key)) {
    webkit_script_message_reply_return_error_message(
        reply, "calls are taken from the app's main frame only");
    return TRUE;
  }
  char* json = jsc_value_to_json(value, 0);
  if (!json) {
    // A failed conversion leaves an exception on the context, and clearing it keeps it from
    // staying pending there.
    jsc_context_clear_exception(jsc_value_get_context(value));
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return TRUE;
  }
  // The reply is registered before Dispatch, so it is in place before any answer can arrive.
  PendingReply* pending = impl->HoldReply(reply, jsc_value_get_context(value));
  std::string message(json);
  g_free(json);
  impl->calls.Dispatch(
      message, [impl, pending](Result<std::string> r) { impl->Answer(pending, std::move(r)); });
  return TRUE;
}

}  // namespace

namespace {

std::atomic<int> g_held_replies{0};

// Main thread: the reply goes to the page and its references are dropped.
void Reply(PendingReply* p, const Result<std::string>& r) {
  if (r) {
    // The page reads the JSON text itself, keeping number text that a double cannot hold.
    JSCValue* v = jsc_value_new_string(p->js, r->c_str());
    webkit_script_message_reply_return_value(p->reply, v);
    g_object_unref(v);
  } else {
    webkit_script_message_reply_return_error_message(p->reply, r.error().Message().c_str());
  }
  // Drops the references that HoldReply took and frees the record, so each held reply must pass
  // through here once.
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->js);
  delete p;
  g_held_replies.fetch_sub(1);
}

}  // namespace

int HeldPageReplies() { return g_held_replies.load(); }

PendingReply* Application::Impl::HoldReply(WebKitScriptMessageReply* reply, JSCContext* js) {
  // The reply and the JS context are referenced because they are used after the signal handler
  // returns.
  auto* p = new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js))};
  g_held_replies.fetch_add(1);
  std::lock_guard lock(replies_mu);
  replies.insert(p);
  return p;
}

void Application::Impl::Answer(PendingReply* p, Result<std::string> r) {
  auto answer = [this, p, r = std::move(r)] {
    {
      std::lock_guard lock(replies_mu);
      // Erasing under the lock decides who answers. Answer and ReleaseReplies each reply only to
      // records they removed themselves, so between them a reply is never answered twice.
      if (replies.erase(p) == 0) return;  // released already
    }
    Reply(p, r);
  };
  // On the main thread the answer goes out at once. Otherwise it is posted to the main thread,
  // because that is where the WebKit objects are used.
  if (OnMain()) {
    answer();
  } else {
    // Once the hand-off has closed the reply stays held (its objects belong to the main thread)
    // until the shutdown releases it.
    Post(std::move(answer));
  }
}

void Application::Impl::ReleaseReplies() {
  std::set<PendingReply*> left;
  {
    std::lock_guard lock(replies_mu);
    left.swap(replies);
  }
  // The set is swapped out under the lock and answered outside it, with kShuttingDown for each
  // reply.
  for (PendingReply* p : left) Reply(p, std::unexpected(kShuttingDown));
}

GtkWidget* Application::Impl::CreateView(const WindowOptions& o) {
  // Registers the scheme and claims g_serving before the view exists, so the first page request
  // already finds this application.
  RegisterScheme();
  g_serving = this;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string runtime = PageRuntimeScript(frame_key);
  // Injected into the top frame only, at document start. Child frames never get the runtime or
  // frame_key, and FromMainFrame relies on this.
  WebKitUserScript* script =
      webkit_user_script_new(runtime.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::tessary",
                   G_CALLBACK(OnScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tessary",
                                                                         nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, kDeveloperBuild);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, kDeveloperBuild);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (PrepareRenderer().no_compositing) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  // The view takes its own references to the content manager and the settings, so the local
  // references are dropped next.
  GtkWidget* web = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                           "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  view = WEBKIT_WEB_VIEW(web);
  // Each 0–255 channel becomes a float from 0 to 1, so red 30 gives about 0.118.
  GdkRGBA bg{o.background.red / 255.0f, o.background.green / 255.0f, o.background.blue / 255.0f,
             o.background.alpha / 255.0f};
  webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(web, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  return web;
}

void Application::Impl::StopServing() {
  // Cleared only when this application is the one being served, so another application's
  // registration is left in place.
  if (g_serving == this) g_serving = nullptr;
}

}  // namespace tessary::platform::desktop
