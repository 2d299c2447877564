// Open and save dialogs, the clipboard and opening addresses in the system browser: asynchronous
// work on the main thread that a worker waits for.
#include "internal/platform/desktop/application_impl.h"

namespace tessary::platform::desktop {

namespace {

// Owned by the response handler's closure, whose destroy notify deletes it when the handler is
// disconnected. It holds the op's id rather than the op, so each response looks the op up again.
struct DialogCall {
  Application::Impl* impl;
  uint64_t op;
};

void OnDialogResponse(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  // When FindOp has no op for this id, the response is ignored.
  auto op = call->impl->FindOp(call->op);
  if (!op) return;
  // Cancel, or closing the dialog, leaves "", which is the cancelled value.
  Result<std::string> result = std::string();
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    // g_file_get_path gives null for a file with no local path. That case becomes an error rather
    // than a "" that would look like a cancel.
    char* path = file ? g_file_get_path(file) : nullptr;
    if (path) {
      result = std::string(path);
    } else {
      result = Fail("the chosen file is not on this computer");
    }
    // g_free accepts null, so this runs on both branches. The GFile reference is dropped only when
    // one was returned.
    g_free(path);
    if (file) g_object_unref(file);
  }
  call->impl->Complete(op, std::move(result));
}

Status ShowDialog(Application::Impl* impl, const std::shared_ptr<AsyncOp>& op,
                  GtkFileChooserNative* dialog) {
  // Modal, so the window that owns the dialog takes no input while the dialog is shown.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* call = new DialogCall{impl, op->id};
  gulong handler = g_signal_connect_data(
      dialog, "response", G_CALLBACK(OnDialogResponse), call,
      [](gpointer d, GClosure*) { delete static_cast<DialogCall*>(d); }, GConnectFlags(0));
  // Disconnecting first frees the DialogCall through its destroy notify. Then the dialog is
  // destroyed and the reference from gtk_file_chooser_native_new is dropped.
  op->release = [dialog, handler] {
    g_signal_handler_disconnect(dialog, handler);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    g_object_unref(dialog);
  };
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return {};
}

}  // namespace

Result<std::string> Application::OpenDialog(const OpenDialogOptions& o) {
  Impl* impl = impl_.get();
  return impl->Await([impl, &o](const std::shared_ptr<AsyncOp>& op) -> Status {
    // The folder chooser is used only when folders are wanted and files are not. With both flags
    // set, the file dialog is shown.
    GtkFileChooserAction action = o.choose_folders && !o.choose_files
                                      ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        o.title.empty() ? nullptr : o.title.c_str(), impl->window, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_create_folders(chooser, o.create_folders);
    for (const auto& f : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      std::size_t start = 0;
      // "*.db;*.sqlite" gives "*.db" and then "*.sqlite". The <= lets the piece after the last ';'
      // be read, after which start passes the size and the loop ends. Empty pieces, as in ";;",
      // are skipped, and an empty patterns string gives a filter with no patterns.
      while (start <= f.patterns.size()) {
        std::size_t end = f.patterns.find(';', start);
        if (end == std::string::npos) end = f.patterns.size();
        std::string pattern = f.patterns.substr(start, end - start);
        if (!pattern.empty()) gtk_file_filter_add_pattern(filter, pattern.c_str());
        start = end + 1;
      }
      gtk_file_chooser_add_filter(chooser, filter);
      // The chooser holds its own reference to the filter, so this drops only the one from
      // gtk_file_filter_new.
      g_object_unref(filter);
    }
    return ShowDialog(impl, op, dialog);
  });
}

Result<std::string> Application::SaveDialog(const SaveDialogOptions& o) {
  Impl* impl = impl_.get();
  return impl->Await([impl, &o](const std::shared_ptr<AsyncOp>& op) -> Status {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(o.title.empty() ? nullptr : o.title.c_str(), impl->window,
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_create_folders(chooser, o.create_folders);
    if (!o.file_name.empty()) gtk_file_chooser_set_current_name(chooser, o.file_name.c_str());
    return ShowDialog(impl, op, dialog);
  });
}

Status Application::SetClipboardText(std::string text) {
  return impl_->OnMainResult<void>([&]() -> Status {
    GdkDisplay* display = gdk_display_get_default();
    // Without a default display nothing is set and the call fails.
    if (!display) return std::unexpected(kClipboardUnavailable);
    gdk_clipboard_set_text(gdk_display_get_clipboard(display), text.c_str());
    return {};
  });
}

namespace {

struct GioCall {
  Application::Impl* impl;
  uint64_t op;
};

void OnClipboardText(GObject* source, GAsyncResult* res, gpointer data) {
  // The unique_ptr frees the GioCall on every path, including when the op is already gone.
  std::unique_ptr<GioCall> call(static_cast<GioCall*>(data));
  GError* err = nullptr;
  char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), res, &err);
  auto op = call->impl->FindOp(call->op);
  Result<std::string> result = std::string();
  if (text) {
    result = std::string(text);
  } else {
    // A null text reads as the unavailable error, whether it came from a read error or from the
    // cancellation done by the op's release. The GError itself is only freed.
    result = std::unexpected(kClipboardUnavailable);
  }
  g_free(text);
  if (err) g_error_free(err);
  if (op) call->impl->Complete(op, std::move(result));
}

void OnLaunched(GObject*, GAsyncResult* res, gpointer data) {
  std::unique_ptr<GioCall> call(static_cast<GioCall*>(data));
  GError* err = nullptr;
  // A successful launch completes with "", which OpenURL discards.
  Result<std::string> result = std::string();
  if (!g_app_info_launch_default_for_uri_finish(res, &err)) {
    result = Fail(GErrorText(err, "the browser could not be started"));
  }
  if (auto op = call->impl->FindOp(call->op)) call->impl->Complete(op, std::move(result));
}

}  // namespace

Result<std::string> Application::ClipboardText() {
  Impl* impl = impl_.get();
  return impl->Await([impl](const std::shared_ptr<AsyncOp>& op) -> Status {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(kClipboardUnavailable);
    GdkClipboard* clipboard = gdk_display_get_clipboard(display);
    // Nothing on the clipboard reads as text: an empty clipboard, not a failure.
    GdkContentFormats* formats = gdk_content_formats_union_deserialize_gtypes(
        gdk_content_formats_ref(gdk_clipboard_get_formats(clipboard)));
    // The union before this adds the GTypes that the offered MIME types can be turned into, so a
    // plain-text offer counts as G_TYPE_STRING. The union consumes its argument, which is why the
    // formats got an extra reference.
    bool text = gdk_content_formats_contain_gtype(formats, G_TYPE_STRING);
    gdk_content_formats_unref(formats);
    if (!text) {
      // Completed at once from inside the start step, and no read is started.
      impl->Complete(op, std::string());
      return {};
    }
    GCancellable* cancellable = g_cancellable_new();
    op->release = [cancellable] {
      g_cancellable_cancel(cancellable);
      g_object_unref(cancellable);
    };
    gdk_clipboard_read_text_async(clipboard, cancellable, OnClipboardText,
                                  new GioCall{impl, op->id});
    return {};
  });
}

Status Application::OpenURL(std::string url) {
  Impl* impl = impl_.get();
  auto r = impl->Await([impl, &url](const std::shared_ptr<AsyncOp>& op) -> Status {
    GAppLaunchContext* launch = nullptr;
    if (GdkDisplay* display = gdk_display_get_default()) {
      launch = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
    }
    GCancellable* cancellable = g_cancellable_new();
    op->release = [cancellable] {
      g_cancellable_cancel(cancellable);
      g_object_unref(cancellable);
    };
    g_app_info_launch_default_for_uri_async(url.c_str(), launch, cancellable, OnLaunched,
                                            new GioCall{impl, op->id});
    // Drops the reference that gdk_display_get_app_launch_context returned. The context was handed
    // to the launch call before this.
    if (launch) g_object_unref(launch);
    return {};
  });
  // The op yields a string, and OpenURL keeps only its error.
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace tessary::platform::desktop
