#include "apps/desktop/src/shell/page_stream.h"

#include <string>

#include <gtest/gtest.h>

namespace morvalix::desktop::shell {
namespace {

// One asynchronous read, as the engine makes them, and what it got.
struct Read {
  char buffer[8];
  bool done = false;
  gssize got = -2;
  GError* error = nullptr;

  Read(GInputStream* s, GCancellable* cancel = nullptr, gsize count = sizeof buffer) {
    g_input_stream_read_async(s, buffer, count, G_PRIORITY_DEFAULT, cancel,
                              [](GObject* src, GAsyncResult* res, gpointer data) {
                                auto* r = static_cast<Read*>(data);
                                r->got = g_input_stream_read_finish(G_INPUT_STREAM(src), res, &r->error);
                                r->done = true;
                              },
                              this);
  }
  ~Read() { g_clear_error(&error); }
  // Runs the loop until the read has come back or nothing is left to run.
  bool settle() {
    while (!done && g_main_context_iteration(nullptr, FALSE)) {
    }
    return done;
  }
  std::string text() const { return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : ""; }
};

// The body as its reader gets it, read by read, until it ends.
std::string read_to_end(GInputStream* s) {
  std::string out;
  for (;;) {
    Read r(s);
    if (!r.settle() || r.got <= 0) return r.got == 0 ? out : out + "<error>";
    out += r.text();
  }
}

TEST(PageStream, AReadWaitsForWhatComesNextAndTheBodyEndsOnlyWhenFinished) {
  GInputStream* s = page_stream_new();
  page_stream_add(s, "<head>");
  {
    Read r(s);
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.text(), "<head>");
  }
  // Nothing more yet: the read waits rather than ending the body.
  Read waiting(s);
  EXPECT_FALSE(waiting.settle());
  page_stream_add(s, "<body>, longer than one read");
  ASSERT_TRUE(waiting.settle());
  EXPECT_EQ(waiting.text(), "<body>, ");
  // What was added and not yet read is read before the end.
  page_stream_finish(s);
  EXPECT_EQ(read_to_end(s), "longer than one read");
  g_object_unref(s);
}

TEST(PageStream, AWaitingReadEndsWhenFinishedOrCancelled) {
  {
    GInputStream* s = page_stream_new();
    Read r(s);
    EXPECT_FALSE(r.settle());
    page_stream_finish(s);
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.got, 0);
    g_object_unref(s);
  }
  {
    GInputStream* s = page_stream_new();
    GCancellable* cancel = g_cancellable_new();
    {
      Read r(s, cancel);
      EXPECT_FALSE(r.settle());
      g_cancellable_cancel(cancel);
      ASSERT_TRUE(r.settle());
      EXPECT_EQ(r.got, -1);
      EXPECT_TRUE(g_error_matches(r.error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
    }
    // The stream is free again after the cancelled read, and the text added
    // later is all there.
    page_stream_add(s, "late");
    page_stream_finish(s);
    EXPECT_EQ(read_to_end(s), "late");
    g_object_unref(cancel);
    g_object_unref(s);
  }
}

}  // namespace
}  // namespace morvalix::desktop::shell
