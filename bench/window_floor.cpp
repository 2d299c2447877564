// The floor of the window benchmark: the least a GTK 4 window with a WebKitGTK 6 view needs to
// show a page served from a custom URI scheme. The page reports its first painted frame through a
// script message handler; the program writes that report to the file named by its argument and
// stays open until SIGTERM, so that its memory can be read while it idles.
//   window_floor <report.json> [width height]
// The size defaults to 960 by 680; the benchmark gives the size the program's workspace view has.
// It takes the renderer variables from its environment as they stand and, like the real program,
// composites nothing in the web view when WEBKIT_DISABLE_COMPOSITING_MODE says so.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Floor</title></head>
<body style="margin:0;background:#1e1e1e;color:#ddd;font:14px sans-serif">
<div id="root"></div>
<script>
document.getElementById("root").textContent = "Floor";
// The same mark as the real program's probe: the frame after the one that first shows content.
requestAnimationFrame(() => requestAnimationFrame(() => {
  window.webkit.messageHandlers.floor.postMessage(JSON.stringify(
      {timeOrigin: performance.timeOrigin, firstPaintMs: performance.now()}));
}));
</script></body></html>)";

const char* g_report = nullptr;
int g_width = 960;
int g_height = 680;

void Serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream =
      g_memory_input_stream_new_from_data(kPage, gssize(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, gint64(std::strlen(kPage)), "text/html");
  g_object_unref(stream);
}

void OnMessage(WebKitUserContentManager*, JSCValue* value, gpointer) {
  char* text = jsc_value_to_string(value);
  if (FILE* f = std::fopen(g_report, "w")) {
    std::fputs(text, f);
    std::fclose(f);
  }
  g_free(text);
}

void Activate(GtkApplication* app, gpointer) {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "floor", Serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "floor");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::floor", G_CALLBACK(OnMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "floor", nullptr);
  WebKitSettings* settings = webkit_settings_new();
  const char* compositing = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  if (compositing && *compositing && std::strcmp(compositing, "0") != 0) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                            "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Floor");
  gtk_window_set_default_size(GTK_WINDOW(window), g_width, g_height);
  gtk_window_set_child(GTK_WINDOW(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://app/");
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: window_floor <report.json> [width height]\n");
    return 2;
  }
  g_report = argv[1];
  if (argc == 4) {
    g_width = std::atoi(argv[2]);
    g_height = std::atoi(argv[3]);
  }
  GtkApplication* app = gtk_application_new("bench.windowfloor", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(Activate), nullptr);
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer app) -> gboolean {
        g_application_quit(G_APPLICATION(app));
        return G_SOURCE_REMOVE;
      },
      app);
  int status = g_application_run(G_APPLICATION(app), 1, argv);
  g_object_unref(app);
  return status;
}
