/*
 * Checks the exact bytes, headers, flush counts and error prefixes of the stream writer against an
 * in-memory response. A Writer comes only from New, which sends status, headers and prelude at
 * once, so later checks start from a body that already holds the prelude and a flush count of 1.
 */
#include "server/internal/sse/writer.h"

#include <gtest/gtest.h>

#include "tests/support/recording_writer.h"

namespace morvalix::sse {
namespace {

TEST(Writer, PreludeEventAndHeartbeatBytes) {
  testing::RecordingWriter w;
  auto sw = Writer::New(w);
  ASSERT_TRUE(sw.has_value());
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-cache, no-transform");
  EXPECT_EQ(w.headers.get("X-Accel-Buffering"), "no");
  EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
  // One colon, 2048 spaces and two newlines make 2051 bytes.
  ASSERT_EQ(w.body.size(), 2051u);
  EXPECT_EQ(w.body, ":" + std::string(2048, ' ') + "\n\n");
  EXPECT_EQ(w.flushes, 1);

  w.body.clear();
  ASSERT_TRUE(sw->Event(42, "stream", R"({"a":1})").has_value());
  EXPECT_EQ(w.body, "id: 42\nevent: stream\ndata: {\"a\":1}\n\n");
  EXPECT_EQ(w.flushes, 2);

  w.body.clear();
  ASSERT_TRUE(sw->Heartbeat().has_value());
  EXPECT_EQ(w.body, ": hb\n\n");
  EXPECT_EQ(w.flushes, 3);
}

TEST(Writer, RefusesAWriterThatCannotFlush) {
  testing::RecordingWriter w;
  w.flushable = false;
  auto sw = Writer::New(w);
  ASSERT_FALSE(sw.has_value());
  EXPECT_TRUE(sw.error().is(ErrNoFlush));
  // A refusal must leave the response untouched, so that the handler can still answer with an
  // ordinary error status.
  EXPECT_EQ(w.status, 0);
  EXPECT_TRUE(w.body.empty());
  EXPECT_FALSE(w.headers.has("Content-Type"));
}

// A writer whose client has gone.
class GoneWriter : public testing::RecordingWriter {
 public:
  // Succeeds until gone is set, so New gets its prelude out and only the later calls fail.
  bool write(std::string_view) override { return !gone; }
  bool gone = false;
};

TEST(Writer, WriteFailuresCarryTheirPrefix) {
  GoneWriter w;
  auto sw = Writer::New(w);
  ASSERT_TRUE(sw.has_value());
  w.gone = true;
  auto e = sw->Event(1, "stream", "{}");
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().message().starts_with("sse write: "));
  auto h = sw->Heartbeat();
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(h.error().message().starts_with("sse heartbeat: "));
}

}  // namespace
}  // namespace morvalix::sse
