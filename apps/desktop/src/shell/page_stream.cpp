#include "apps/desktop/src/shell/page_stream.h"

#include <algorithm>
#include <cstring>

namespace morvalix::desktop::shell {
namespace {

struct State {
  std::string data;
  std::size_t at = 0;
  bool finished = false;
  // The read waiting for more, with where its bytes go.
  GTask* waiting = nullptr;
  void* buffer = nullptr;
  std::size_t count = 0;
  // Ends the waiting read when its cancellable is cancelled.
  GSource* cancel = nullptr;
};

struct PageStream {
  GInputStream parent;
  State* state;
};

struct PageStreamClass {
  GInputStreamClass parent;
};

GType page_stream_get_type();
G_DEFINE_TYPE(PageStream, page_stream, G_TYPE_INPUT_STREAM)

State& state_of(gpointer stream) { return *reinterpret_cast<PageStream*>(stream)->state; }

// What a read of `count` bytes gets now: -1 when it must wait.
gssize take(State& s, void* buffer, std::size_t count) {
  const std::size_t n = std::min(count, s.data.size() - s.at);
  if (n == 0 && !s.finished && count > 0) return -1;
  std::memcpy(buffer, s.data.data() + s.at, n);
  s.at += n;
  if (s.at == s.data.size()) {
    s.data.clear();
    s.at = 0;
  }
  return static_cast<gssize>(n);
}

void stop_waiting(State& s) {
  if (s.cancel) {
    g_source_destroy(s.cancel);
    g_source_unref(s.cancel);
    s.cancel = nullptr;
  }
  s.waiting = nullptr;
}

// The waiting read, given what there is now; it keeps waiting when there
// is still nothing.
void serve_waiting(State& s) {
  if (!s.waiting) return;
  const gssize n = take(s, s.buffer, s.count);
  if (n < 0) return;
  GTask* task = s.waiting;
  stop_waiting(s);
  // Its callback may read again at once, which finds the stream free.
  g_task_return_int(task, n);
  g_object_unref(task);
}

gboolean on_cancelled(GCancellable*, gpointer stream) {
  State& s = state_of(stream);
  if (!s.waiting) return G_SOURCE_REMOVE;
  GTask* task = s.waiting;
  stop_waiting(s);
  g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled");
  g_object_unref(task);
  return G_SOURCE_REMOVE;
}

void read_async(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
                GAsyncReadyCallback callback, gpointer data) {
  State& s = state_of(stream);
  GTask* task = g_task_new(stream, cancellable, callback, data);
  if (g_task_return_error_if_cancelled(task)) {
    g_object_unref(task);
    return;
  }
  const gssize n = take(s, buffer, count);
  if (n >= 0) {
    g_task_return_int(task, n);
    g_object_unref(task);
    return;
  }
  s.waiting = task;
  s.buffer = buffer;
  s.count = count;
  if (cancellable) {
    s.cancel = g_cancellable_source_new(cancellable);
    g_source_set_callback(s.cancel, G_SOURCE_FUNC(on_cancelled), stream, nullptr);
    g_source_attach(s.cancel, g_main_context_get_thread_default());
  }
}

gssize read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

// A reader that cannot wait gets what there is, or is told to come back.
gssize read_now(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  const gssize n = take(state_of(stream), buffer, count);
  if (n < 0) g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "the page is still being made");
  return n;
}

gboolean close_now(GInputStream*, GCancellable*, GError**) { return TRUE; }

void page_stream_finalize(GObject* object) {
  State* s = reinterpret_cast<PageStream*>(object)->state;
  // A waiting read holds the stream, so none is left here.
  delete s;
  G_OBJECT_CLASS(page_stream_parent_class)->finalize(object);
}

void page_stream_class_init(PageStreamClass* c) {
  G_OBJECT_CLASS(c)->finalize = page_stream_finalize;
  auto* input = G_INPUT_STREAM_CLASS(c);
  input->read_async = read_async;
  input->read_finish = read_finish;
  input->read_fn = read_now;
  input->close_fn = close_now;
}

void page_stream_init(PageStream* p) { p->state = new State(); }

}  // namespace

GInputStream* page_stream_new() { return G_INPUT_STREAM(g_object_new(page_stream_get_type(), nullptr)); }

void page_stream_add(GInputStream* stream, std::string text) {
  State& s = state_of(stream);
  s.data += text;
  serve_waiting(s);
}

void page_stream_finish(GInputStream* stream) {
  State& s = state_of(stream);
  s.finished = true;
  serve_waiting(s);
}

}  // namespace morvalix::desktop::shell
