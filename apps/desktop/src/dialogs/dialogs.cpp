#include "apps/desktop/src/dialogs/dialogs.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace morvalix::desktop::dialogs {

namespace {

struct Request {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  std::vector<Filter> filters;
  std::string suggested;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Answer> answer;

  void finish(Answer a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
    cv.notify_all();
  }
};

// Only a file: URI names a local path; the portal may hand back others
// (a document portal path is still file:, a remote location is not).
Answer from_uri(const char* uri) {
  if (!uri) return Answer::not_local();
  char* scheme = g_uri_parse_scheme(uri);
  const bool file = scheme && g_ascii_strcasecmp(scheme, "file") == 0;
  g_free(scheme);
  if (!file) return Answer::not_local();
  char* path = g_filename_from_uri(uri, nullptr, nullptr);
  if (!path) return Answer::not_local();
  Answer a = Answer::local(path);
  g_free(path);
  return a;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* req = static_cast<Request*>(data);
  Answer a = Answer::cancelled();
  if (response == GTK_RESPONSE_ACCEPT) {
    char* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
    a = from_uri(uri);
    g_free(uri);
  }
  g_object_unref(dialog);
  req->finish(std::move(a));
}

gboolean show(gpointer data) {
  auto* req = static_cast<Request*>(data);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, nullptr, req->action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  // Remote locations come back as their URI and are refused by the caller
  // with its own code, instead of GTK quietly refusing the choice.
  gtk_file_chooser_set_local_only(chooser, FALSE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  for (const auto& f : req->filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  if (req->action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, req->suggested.c_str());
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), req);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

Answer run(Request& req) {
  // An idle source rather than g_main_context_invoke: invoke runs the
  // function on the calling thread whenever that thread can take the
  // context, and GTK must only ever be touched from the main thread.
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, show, &req, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  std::unique_lock lock(req.mu);
  req.cv.wait(lock, [&] { return req.answer.has_value(); });
  return std::move(*req.answer);
}

class Native : public Dialogs {
 public:
  Answer pick_folder() override {
    Request req;
    req.action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    return run(req);
  }
  Answer pick_file(const std::vector<Filter>& filters) override {
    Request req;
    req.action = GTK_FILE_CHOOSER_ACTION_OPEN;
    req.filters = filters;
    return run(req);
  }
  Answer save_file(const std::string& suggested) override {
    Request req;
    req.action = GTK_FILE_CHOOSER_ACTION_SAVE;
    req.suggested = suggested;
    return run(req);
  }
};

}  // namespace

std::shared_ptr<Dialogs> native() { return std::make_shared<Native>(); }

}  // namespace morvalix::desktop::dialogs
