// The one window: creating it around the page's view, its closing hook, size, state and screen.
#include "internal/platform/desktop/application_impl.h"
#include "internal/platform/desktop/assets.h"
#include "internal/platform/desktop/x11.h"

namespace tessary::platform::desktop {

namespace {

gboolean OnCloseRequest(GtkWindow*, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  bool allow = true;
  try {
    allow = !impl->close_guard || impl->close_guard();
  } catch (...) {
    ReportFault(std::current_exception(), "window closing hook");
  }
  return allow ? FALSE : TRUE;
}

void OnWindowDestroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  impl->window = nullptr;
  impl->view = nullptr;
}

Error NoWindow() { return Error("the window is not open"); }

GdkMonitor* MonitorAt(GdkDisplay* display, int index) {
  GListModel* monitors = gdk_display_get_monitors(display);
  if (index < 0 || guint(index) >= g_list_model_get_n_items(monitors)) return nullptr;
  auto* m = GDK_MONITOR(g_list_model_get_item(monitors, guint(index)));
  g_object_unref(m);  // the list keeps it
  return m;
}

GdkRectangle WorkArea(GdkMonitor* monitor) {
  GdkRectangle area{};
  if (!X11WorkArea(monitor, &area)) gdk_monitor_get_geometry(monitor, &area);
  return area;
}

// The frame's width and height around the window; 0 by 0 when unframed or unknown.
Size Frame(GtkWindow* window) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  int extents[4] = {0, 0, 0, 0};  // left, right, top, bottom
  if (!surface || !X11FrameExtents(surface, extents)) return Size{};
  return Size{std::max(0, extents[0]) + std::max(0, extents[1]),
              std::max(0, extents[2]) + std::max(0, extents[3])};
}

// Moves the window so that its current size and frame sit in the middle of the monitor's work
// area. Only X11 lets a program place its window; elsewhere the compositor does. The window
// manager puts the frame's outer corner where the window is asked to go.
void CentreWindow(GtkWindow* window, GdkMonitor* monitor) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (!surface || !monitor) return;
  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  if (width <= 0 || height <= 0) {
    width = gtk_widget_get_width(GTK_WIDGET(window));
    height = gtk_widget_get_height(GTK_WIDGET(window));
  }
  Size frame = Frame(window);
  GdkRectangle area = WorkArea(monitor);
  int x = area.x + std::max(0, (area.width - width - frame.width) / 2);
  int y = area.y + std::max(0, (area.height - height - frame.height) / 2);
  // The move carries the size the window is to have. A bare move is answered with the size the
  // window still has; should that answer come before the toolkit has applied a new default size,
  // the toolkit takes it for a resize by the user and keeps the old size as its default.
  int least_width = 0, least_height = 0;
  gtk_widget_get_size_request(GTK_WIDGET(window), &least_width, &least_height);
  X11MoveResize(surface, x, y, std::max(width, least_width), std::max(height, least_height));
}

GdkMonitor* WindowMonitor(GtkWindow* window, int* index) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (!surface) return nullptr;
  GdkDisplay* display = gdk_surface_get_display(surface);
  GdkMonitor* monitor = gdk_display_get_monitor_at_surface(display, surface);
  if (!monitor) return nullptr;
  GListModel* monitors = gdk_display_get_monitors(display);
  for (guint i = 0; i < g_list_model_get_n_items(monitors); ++i) {
    auto* m = GDK_MONITOR(g_list_model_get_item(monitors, i));
    g_object_unref(m);
    if (m == monitor) {
      if (index) *index = int(i);
      return monitor;
    }
  }
  return nullptr;
}

}  // namespace

void Application::Impl::Activate() {
  if (startup_error || window || !window_options) return;
  const WindowOptions& o = *window_options;

  GtkWidget* win = gtk_application_window_new(gtk);
  window = GTK_WINDOW(win);
  if (o.dark) {
    g_object_set(gtk_settings_get_for_display(gtk_widget_get_display(win)),
                 "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  gtk_window_set_title(window, o.title.c_str());
  gtk_window_set_default_size(window, o.size.width, o.size.height);
  gtk_widget_set_size_request(win, o.min_size.width, o.min_size.height);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(win), o.show_menu);

  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = fmt::format("window.tessary-main {{ background-color: rgba({},{},{},{}); }}",
                                 o.background.red, o.background.green, o.background.blue,
                                 o.background.alpha / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1);
  gtk_style_context_add_provider_for_display(gtk_widget_get_display(win), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_widget_add_css_class(win, "tessary-main");

  g_signal_connect(win, "close-request", G_CALLBACK(OnCloseRequest), this);
  g_signal_connect(win, "destroy", G_CALLBACK(OnWindowDestroy), this);

  // The window is shown once the services have started, so a start-up failure ends the run
  // before any window appears; when they have already, it is shown at once, in the page's
  // background colour, and the page loads into it.
  if (start_ended.load(std::memory_order_acquire) && !services_ready) {
    Started(start_failure);
  } else if (services_ready) {
    ShowWindow();
  }
  if (startup_error) return;
  gtk_window_set_child(window, CreateView(o));
  if (services_ready) gtk_widget_grab_focus(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, AppAddress(o.url).c_str());
}

void Application::Impl::ShowWindow() {
  if (!window) return;
  gtk_window_present(window);
  if (view) gtk_widget_grab_focus(GTK_WIDGET(view));
}

void Window::OnClose(std::function<bool()> allow) { app_->impl_->close_guard = std::move(allow); }

Result<Size> Window::CurrentSize() {
  auto* impl = app_->impl_.get();
  return impl->OnMainResult<Size>([impl]() -> Result<Size> {
    if (!impl->window) return Fail(NoWindow());
    GtkWidget* w = GTK_WIDGET(impl->window);
    Size s{gtk_widget_get_width(w), gtk_widget_get_height(w)};
    if (s.width <= 0 || s.height <= 0)
      gtk_window_get_default_size(impl->window, &s.width, &s.height);
    return s;
  });
}

Result<bool> Window::Fullscreen() {
  auto* impl = app_->impl_.get();
  return impl->OnMainResult<bool>([impl]() -> Result<bool> {
    if (!impl->window) return Fail(NoWindow());
    return bool(gtk_window_is_fullscreen(impl->window));
  });
}

Result<bool> Window::Maximised() {
  auto* impl = app_->impl_.get();
  return impl->OnMainResult<bool>([impl]() -> Result<bool> {
    if (!impl->window) return Fail(NoWindow());
    return bool(gtk_window_is_maximized(impl->window));
  });
}

Result<std::optional<Screen>> Window::CurrentScreen() {
  auto* impl = app_->impl_.get();
  return impl->OnMainResult<std::optional<Screen>>([impl]() -> Result<std::optional<Screen>> {
    if (!impl->window) return Fail(NoWindow());
    int index = -1;
    GdkMonitor* monitor = WindowMonitor(impl->window, &index);
    if (!monitor) return std::optional<Screen>();
    GdkRectangle area = WorkArea(monitor);
    return std::optional<Screen>(Screen{index, Size{area.width, area.height}});
  });
}

Result<Size> Window::FrameSize() {
  auto* impl = app_->impl_.get();
  return impl->OnMainResult<Size>([impl]() -> Result<Size> {
    if (!impl->window) return Fail(NoWindow());
    return Frame(impl->window);
  });
}

Status Window::SetSize(Size size) {
  auto* impl = app_->impl_.get();
  return impl->OnMainResult<void>([impl, size]() -> Status {
    if (!impl->window) return Fail(NoWindow());
    gtk_window_set_default_size(impl->window, size.width, size.height);
    return {};
  });
}

Status Window::Centre() {
  auto* impl = app_->impl_.get();
  return impl->OnMainResult<void>([impl]() -> Status {
    if (!impl->window) return Fail(NoWindow());
    GdkMonitor* monitor = WindowMonitor(impl->window, nullptr);
    if (!monitor) monitor = MonitorAt(gtk_widget_get_display(GTK_WIDGET(impl->window)), 0);
    CentreWindow(impl->window, monitor);
    return {};
  });
}

Status Window::CentreOn(const Screen& screen) {
  auto* impl = app_->impl_.get();
  return impl->OnMainResult<void>([impl, screen]() -> Status {
    if (!impl->window) return Fail(NoWindow());
    CentreWindow(impl->window,
                 MonitorAt(gtk_widget_get_display(GTK_WIDGET(impl->window)), screen.index));
    return {};
  });
}

}  // namespace tessary::platform::desktop
