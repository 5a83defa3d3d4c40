/*
 * Checks the reply functions against a recording writer that keeps the status, headers, body and
 * close requests in memory. The two table tests send each error through RunError or StoreError and
 * compare the exact bytes of the reply, which pins the order of the mapping rows as well as their
 * contents. The unavailability test changes process-wide state and puts it back before it ends.
 * The Decode cases sit on both sides of the size and depth limits.
 */
#include "server/internal/httpapi/reply/reply.h"

#include <gtest/gtest.h>

#include "server/internal/attachments/errors.h"
#include "server/internal/memory/errors.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/runs/approval/errors.h"
#include "server/internal/runs/errors.h"
#include "server/internal/staff/errors.h"
#include "server/internal/store/errors.h"
#include "tests/support/recording_writer.h"

namespace morvalix::httpapi::reply {
namespace {

using testing::RecordingWriter;

// A Content-Type is set beforehand to show that the reply replaces it: the header must end up with
// one value, not two.
TEST(Reply, CodeWritesTheErrorReply) {
  RecordingWriter w;
  w.headers.set("Content-Type", "text/html");
  Code(w, 404, "thread_not_found");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "{\"code\":\"thread_not_found\"}\n");
  EXPECT_EQ(w.headers.values("Content-Type"), std::vector<std::string>{"application/json"});
}

TEST(Reply, JSONEscapesHTML) {
  RecordingWriter w;
  JSON(w, 200, json::Value{{"a", "<b>&"}});
  EXPECT_EQ(w.body, "{\"a\":\"\\u003cb\\u003e\\u0026\"}\n");
}

TEST(Reply, RunErrorTable) {
  struct Case {
    Error err;
    int status;
    std::string code;
  };
  // Wrapped errors stand beside bare sentinels to show that the lookup sees through wrap.
  // attachments::ErrInvalid has no row of its own in the table, so the 400 expected for it relies
  // on it matching another sentinel's invalid_request row.
  const Case cases[] = {
      {runs::approval::ErrValuesInvalid, 400, "action_values_invalid"},
      {staff::ErrModelInvalid, 400, "model_invalid"},
      {staff::ErrEffortInvalid, 400, "effort_invalid"},
      {Error(runs::ErrUpdateRequired).wrap("start run"), 409, "update_required"},
      {runs::ErrThreadBusy, 409, "run_busy"},
      {runs::ErrRunNotActive, 404, "run_not_active"},
      {runs::ErrThreadArchived, 409, "thread_archived"},
      {runs::ErrProjectMissing, 409, "project_missing"},
      {runs::ErrRunnerUnavailable, 503, "runner_unavailable"},
      {memory::ErrHistoryInvalid, 400, "invalid_request"},
      {runs::ErrAttachmentUnsupported, 422, "attachment_unsupported"},
      {attachments::ErrInvalid, 400, "invalid_request"},
      {Error(attachments::ErrTooLarge).wrap("upload"), 413, "attachment_too_large"},
      // The earlier row wins where one error wraps several sentinels.
      {Error::join(runs::ErrRunnerUnavailable, runs::ErrThreadBusy), 409, "run_busy"},
      // Unknown to the run table: answered as a store error.
      {Error(memory::safety::ErrSecret).wrap("save"), 400, "memory_secret_detected"},
      {Error("something broke"), 500, "store_unavailable"},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    RunError(w, c.err);
    EXPECT_EQ(w.status, c.status) << c.err.message();
    // The trailing line feed added by JSONText is part of the comparison.
    EXPECT_EQ(w.body, "{\"code\":\"" + c.code + "\"}\n") << c.err.message();
  }
}

TEST(Reply, StoreErrorTable) {
  struct Case {
    Error err;
    int status;
    std::string code;
  };
  // The joined case names ErrThreadNotFound first yet expects thread_kind: the order of the rows
  // decides, not the order in which the errors were joined.
  const Case cases[] = {
      {memory::safety::ErrSecret, 400, "memory_secret_detected"},
      {store::ErrThreadKind, 409, "thread_kind"},
      {store::ErrThreadKindChange, 400, "invalid_request"},
      {Error(store::ErrThreadNotFound).wrap("get thread"), 404, "thread_not_found"},
      {store::ErrProjectNotFound, 404, "project_not_found"},
      {store::ErrProjectExists, 409, "project_exists"},
      {store::ErrProjectLocked, 409, "project_locked"},
      {store::ErrMoveNotAllowed, 409, "move_not_allowed"},
      {store::ErrAttachmentNotFound, 404, "attachment_not_found"},
      {store::ErrAttachmentSent, 409, "attachment_sent"},
      {store::ErrMemoryRefInvalid, 400, "invalid_request"},
      {store::ErrTemplateNotFound, 404, "template_not_found"},
      {store::ErrTeamNotFound, 404, "team_not_found"},
      {store::ErrTemplateLocked, 409, "template_locked"},
      {store::ErrMemoryNotFound, 404, "memory_not_found"},
      {Error::join(store::ErrThreadNotFound, store::ErrThreadKind), 409, "thread_kind"},
      {Error("disk on fire"), 500, "store_unavailable"},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    StoreError(w, c.err);
    EXPECT_EQ(w.status, c.status) << c.err.message();
    EXPECT_EQ(w.body, "{\"code\":\"" + c.code + "\"}\n") << c.err.message();
  }
}

TEST(Reply, UnavailableDatabaseAnswers503) {
  // Static storage lets the lambda below use the sentinel without capturing it; a lambda with
  // captures would not convert to the plain function pointer SetUnavailableTest takes.
  static constexpr Sentinel kDown{"database is locked"};
  SetUnavailableTest([](const Error& e) { return e.is(kDown); });
  RecordingWriter w;
  StoreError(w, Error(kDown).wrap("query"));
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "{\"code\":\"db_unavailable\"}\n");
  // The test function is global to the process, so it is cleared here to keep it out of tests that
  // run later.
  SetUnavailableTest(nullptr);
}

TEST(Reply, DoneAndResult) {
  RecordingWriter ok;
  // An empty initializer makes a successful Result<void>, which answers 204 with no body.
  Done(ok, {});
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.body, "");

  RecordingWriter bad;
  // The error matches no sentinel, so it falls to the 500 at the end of the store mapping.
  Done(bad, fail("nope"));
  EXPECT_EQ(bad.status, 500);

  RecordingWriter res;
  Result(res, 201, morvalix::Result<json::Value>(json::Value{{"id", "x"}}));
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "{\"id\":\"x\"}\n");
}

TEST(Reply, DecodeReadsOneValueWithinTheLimit) {
  struct Case {
    std::string body;
    bool ok;
  };
  // The two quotes count towards the limit: this body is 1048578 bytes long, two over it.
  const std::string big_string = "\"" + std::string(kMaxBody, 'a') + "\"";
  // With the quotes this is exactly 1048576 bytes, the longest body that is accepted.
  const std::string fits = "\"" + std::string(kMaxBody - 2, 'a') + "\"";
  // The last case is about 200000 bytes, well under the size limit, so it has to be stopped by the
  // depth check.
  const Case cases[] = {
      {R"({"a":1})", true},
      {R"({"a":1} trailing junk)", true},  // only the first value is read
      {"", false},
      {"{", false},
      {big_string, false},
      {fits, true},
      // Nesting is bounded before anything recurses over the value.
      {std::string(kMaxBodyDepth, '[') + std::string(kMaxBodyDepth, ']'), true},
      {std::string(kMaxBodyDepth + 1, '[') + std::string(kMaxBodyDepth + 1, ']'), false},
      {R"({"path":)" + std::string(100000, '[') + std::string(100000, ']') + "}", false},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    auto r = testing::make_request("POST", "/x", c.body);
    auto v = Decode(w, r);
    EXPECT_EQ(v.has_value(), c.ok) << c.body.substr(0, 40);
    EXPECT_EQ(w.status, 0) << "Decode must not answer";
    // Only the size limit asks for the connection to be closed; bodies that are too deep or
    // malformed fail without it.
    EXPECT_EQ(w.closes, c.body.size() > kMaxBody);
  }
}

TEST(Reply, NonNilListsEncodeAsEmpty) {
  std::optional<std::vector<int>> absent;
  // NonNil hands out a reference to a static empty vector here, so nothing dangles although the
  // optional holds no list.
  json::Value v = NonNil(absent);
  EXPECT_EQ(json::encode(v), "[]");
}

}  // namespace
}  // namespace morvalix::httpapi::reply
