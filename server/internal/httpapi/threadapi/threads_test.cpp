// The thread and attachment routes over a real thread store on SQLite.
#include <gtest/gtest.h>

#include <filesystem>

#include "server/internal/httpapi/threadapi/fixture_test.h"
#include "server/internal/runs/errors.h"

namespace morvalix::httpapi::threadapi {
namespace {

// The helpers go through the routes and not straight to the store, so a test checks the JSON a
// client would get back.
class ThreadAPIThreads : public testing::RoutesTest {
 protected:
  // A refused GET is recorded with EXPECT, since ASSERT needs a function returning void, and
  // yields a default Value so that an error body is never read as a thread.
  json::Value thread(const std::string& id) {
    auto w = serve("GET", "/v1/threads/" + id);
    EXPECT_EQ(w.status, 200) << w.body;
    return w.status == 200 ? json::Value::parse(w.body) : json::Value();
  }
  // The project is spliced into the JSON unescaped, so it must hold no quotes or backslashes. A
  // failed ASSERT leaves only this helper; the calling test runs on.
  void create(const std::string& id, const std::string& project = "p1") {
    auto w = serve("PUT", "/v1/threads/" + id, R"({"project_id":")" + project + R"(","provider":"claude"})");
    ASSERT_EQ(w.status, 200) << w.body;
  }
};

TEST_F(ThreadAPIThreads, CreateGetListAndUpdate) {
  auto w = serve("GET", "/v1/threads");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"threads\":[]}\n") << "no threads is an empty list";

  // Kind and access are left out, so serve_put passes them down empty and the "chat" and "full"
  // expected below are defaults filled in beneath it. The title is applied by a separate
  // RenameThread call after PutThread.
  w = serve("PUT", "/v1/threads/t1",
                 R"({"project_id":"p1","provider":"claude","model":"opus","effort":"high","title":"First"})");
  ASSERT_EQ(w.status, 200) << w.body;
  auto t = json::Value::parse(w.body);
  EXPECT_EQ(t["id"], "t1");
  EXPECT_EQ(t["kind"], "chat");
  EXPECT_EQ(t["access"], "full");
  EXPECT_EQ(t["title"], "First");
  EXPECT_EQ(t["model"], "opus");
  create("t2");

  // A second PUT changes the selection, never the project.
  w = serve("PUT", "/v1/threads/t1", R"({"project_id":"drafts","provider":"codex","access":"ask"})");
  ASSERT_EQ(w.status, 200) << w.body;
  t = json::Value::parse(w.body);
  EXPECT_EQ(t["provider"], "codex");
  EXPECT_EQ(t["access"], "ask");
  EXPECT_EQ(t["project_id"], "p1");
  // The second PUT carries no title, and serve_put renames only when the title is not empty, so
  // the first one must survive.
  EXPECT_EQ(t["title"], "First");

  w = serve("GET", "/v1/threads");
  ASSERT_EQ(w.status, 200);
  auto list = json::Value::parse(w.body);
  ASSERT_EQ(list["threads"].size(), 2u);
  // t1 was changed after t2 was created and still comes first, so an update must not move a thread
  // behind a newer one.
  EXPECT_EQ(list["threads"][0]["id"], "t1");
  EXPECT_EQ(list["threads"][1]["id"], "t2");

  w = serve("GET", "/v1/threads/nope");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "{\"code\":\"thread_not_found\"}\n");
}

// Follows the order of checks in serve_put: a bad body, id or access gives 400 first, then a busy
// thread gives 409, and only then can the store answer. t1 exists and is busy, while t9 is never
// created.
TEST_F(ThreadAPIThreads, PutRefusals) {
  create("t1");
  busy.insert("t1");
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string code;
  };
  // The escape %01 must reach the handler decoded, as a control byte below 0x20, because the
  // literal characters would pass as an id. The 129-character id is one over the limit of 128.
  // serve_put does not check the value of kind, so the "terminal" refusal comes from the store.
  // Without a project_id, a PUT to an unknown id is answered as a missing thread, not a missing
  // project.
  const Case cases[] = {
      {"/v1/threads/t9", "", 400, "invalid_request"},
      {"/v1/threads/t9", R"({"project_id":"p1","provider":"claude","access":"root"})", 400, "invalid_request"},
      {"/v1/threads/t9", R"({"project_id":"p1","provider":7})", 400, "invalid_request"},
      {"/v1/threads/a%01b", R"({"project_id":"p1","provider":"claude"})", 400, "invalid_request"},
      {"/v1/threads/" + std::string(129, 'x'), R"({"project_id":"p1","provider":"claude"})", 400, "invalid_request"},
      {"/v1/threads/t9", R"({"project_id":"p1","provider":"claude","kind":"terminal"})", 400, "invalid_request"},
      {"/v1/threads/t9", R"({"project_id":"nope","provider":"claude"})", 404, "project_not_found"},
      {"/v1/threads/t9", R"({"provider":"claude"})", 404, "thread_not_found"},
      {"/v1/threads/t1", R"({"provider":"codex"})", 409, "run_busy"},
  };
  for (const auto& c : cases) {
    auto w = serve("PUT", c.target, c.body);
    EXPECT_EQ(w.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(w.body, "{\"code\":\"" + c.code + "\"}\n") << c.target << " " << c.body;
  }
  // The refused switch to codex must have left the busy thread's provider alone.
  EXPECT_EQ(thread("t1")["provider"], "claude");
}

TEST_F(ThreadAPIThreads, PatchChangesOnlyWhatIsPresent) {
  create("t1");
  auto w = serve("PATCH", "/v1/threads/t1", R"({"title":"Renamed"})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(json::Value::parse(w.body)["title"], "Renamed");

  // The handler reads the stored thread and fills each absent selection member from it before
  // PutThread, which is why the provider stays "claude" here.
  w = serve("PATCH", "/v1/threads/t1", R"({"model":"sonnet","access":"auto"})");
  ASSERT_EQ(w.status, 200) << w.body;
  auto t = json::Value::parse(w.body);
  EXPECT_EQ(t["provider"], "claude") << "absent members stay";
  EXPECT_EQ(t["model"], "sonnet");
  EXPECT_EQ(t["access"], "auto");
  EXPECT_EQ(t["title"], "Renamed");

  w = serve("PATCH", "/v1/threads/t1", R"({"archived":true})");
  ASSERT_EQ(w.status, 200);
  EXPECT_FALSE(json::Value::parse(w.body)["archived_at"].is_null());

  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // In order: no member to change, a null, a string for a boolean, an unknown access, an empty
  // provider, and a body that is not an object. Each must fail before the first store call, so
  // that no case leaves a partial change.
  const Case refusals[] = {
      {R"({})", 400, "invalid_request"},
      {R"({"title":null})", 400, "invalid_request"},
      {R"({"archived":"yes"})", 400, "invalid_request"},
      {R"({"access":"root"})", 400, "invalid_request"},
      {R"({"provider":""})", 400, "invalid_request"},
      {"[]", 400, "invalid_request"},
  };
  for (const auto& c : refusals) {
    w = serve("PATCH", "/v1/threads/t1", c.body);
    EXPECT_EQ(w.status, c.status) << c.body;
    EXPECT_EQ(w.body, "{\"code\":\"" + c.code + "\"}\n") << c.body;
  }
  EXPECT_EQ(thread("t1")["title"], "Renamed");

  // A patch with only a title skips the lookup of the current thread, so this 404 has to come from
  // RenameThread itself.
  w = serve("PATCH", "/v1/threads/nope", R"({"title":"x"})");
  EXPECT_EQ(w.status, 404);

  // The busy check covers the selection and archiving but not the title, hence 409 for the model
  // and 200 for the rename on the same busy thread.
  busy.insert("t1");
  w = serve("PATCH", "/v1/threads/t1", R"({"model":"opus"})");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, "{\"code\":\"run_busy\"}\n");
  w = serve("PATCH", "/v1/threads/t1", R"({"title":"While running"})");
  EXPECT_EQ(w.status, 200) << "a running thread can still be renamed";
}

TEST_F(ThreadAPIThreads, PatchMovesThroughTheRegistry) {
  create("d1", "drafts");
  auto w = serve("PATCH", "/v1/threads/d1", R"({"project_id":"p1"})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(json::Value::parse(w.body)["project_id"], "p1");
  // The move must reach the run registry exactly once, with the thread id first and the target
  // project second.
  EXPECT_EQ(calls, (std::vector<testing::Call>{{"move", {"d1", "p1"}}}));
  // d1 is already in p1, so the handler skips Move and applies only the title; the call count
  // stays at 1.
  w = serve("PATCH", "/v1/threads/d1", R"({"project_id":"p1","title":"Moved"})");
  ASSERT_EQ(w.status, 200) << "its own project again is no move: " << w.body;
  EXPECT_EQ(calls.size(), 1u);

  create("f1");
  w = serve("PATCH", "/v1/threads/f1", R"({"project_id":"drafts"})");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, "{\"code\":\"move_not_allowed\"}\n");

  // The busy set is empty here, so the 409 can only come from Move failing with run_err. Moving
  // runs before renaming in serve_patch, so the title sent along must not be applied.
  run_err = Error(runs::ErrThreadBusy);
  w = serve("PATCH", "/v1/threads/d1", R"({"project_id":"drafts","title":"not applied"})");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, "{\"code\":\"run_busy\"}\n");
  EXPECT_EQ(thread("d1")["title"], "Moved");
}

TEST_F(ThreadAPIThreads, ArchiveSeenAndQueue) {
  create("t1");
  // Success is a bare 204, so the effect is read back through a separate GET.
  EXPECT_EQ(serve("POST", "/v1/threads/t1/archive").status, 204);
  EXPECT_FALSE(thread("t1")["archived_at"].is_null());
  EXPECT_EQ(serve("POST", "/v1/threads/t1/unarchive").status, 204);
  EXPECT_TRUE(thread("t1")["archived_at"].is_null());
  EXPECT_EQ(serve("POST", "/v1/threads/nope/archive").status, 404);
  // t1 stays busy for the rest of this test, so the seen and queue calls below also show that a
  // running thread accepts them.
  busy.insert("t1");
  auto w = serve("POST", "/v1/threads/t1/archive");
  EXPECT_EQ(w.status, 409);
  EXPECT_TRUE(thread("t1")["archived_at"].is_null());

  EXPECT_EQ(serve("PUT", "/v1/threads/t1/seen", R"({"cursor":5})").status, 204);
  // A lower cursor is accepted with 204 but has no effect, so late or repeated reports from a
  // client are harmless.
  EXPECT_EQ(serve("PUT", "/v1/threads/t1/seen", R"({"cursor":3})").status, 204);
  EXPECT_EQ(thread("t1")["seen_cursor"], 5) << "the seen cursor never goes back";
  // -1 is a proper integer and is stopped by the range check in serve_seen. The empty object shows
  // that a missing cursor is refused and not read as 0.
  for (const std::string bad : {R"({"cursor":-1})", R"({"cursor":"7"})", R"({"cursor":1.5})", R"({})", ""}) {
    EXPECT_EQ(serve("PUT", "/v1/threads/t1/seen", bad).status, 400) << bad;
  }
  EXPECT_EQ(serve("PUT", "/v1/threads/nope/seen", R"({"cursor":1})").status, 404);

  // The comparison is between parsed values, so it proves the content was kept but does not pin
  // the compact spelling.
  w = serve("PUT", "/v1/threads/t1/queue", "[ {\"text\": \"next\"} ]\n");
  EXPECT_EQ(w.status, 204) << w.body;
  EXPECT_EQ(thread("t1")["queue"], json::Value::parse(R"([{"text":"next"}])"));
  // An empty body, a truncated array and two values in a row: the queue must be exactly one JSON
  // value. The earlier queue must outlast all three.
  for (const std::string bad : {"", "[1,", "[1] [2]"}) {
    EXPECT_EQ(serve("PUT", "/v1/threads/t1/queue", bad).status, 400) << bad;
  }
  EXPECT_EQ(thread("t1")["queue"], json::Value::parse(R"([{"text":"next"}])"));
  EXPECT_EQ(serve("PUT", "/v1/threads/nope/queue", "[]").status, 404);
}

TEST_F(ThreadAPIThreads, AttachmentUploadAndDownload) {
  create("t1");
  // The length is given because the literal holds NUL bytes that would otherwise end it: 8
  // signature bytes, 4 length bytes and 4 for IHDR make 16. The line breaks among them also check
  // that the form reader cuts at the delimiter and not at a line end.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::string form = "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"shot.png\"\r\n"
                           "Content-Type: image/png\r\n\r\n" +
                           png + "\r\n--b0undary--\r\n";
  auto w = serve("POST", "/v1/threads/t1/attachments", form,
                 {{"Content-Type", "multipart/form-data; boundary=b0undary"}});
  ASSERT_EQ(w.status, 201) << w.body;
  auto ref = json::Value::parse(w.body);
  EXPECT_EQ(ref["name"], "shot.png");
  EXPECT_EQ(ref["mime"], "image/png");
  EXPECT_EQ(ref["kind"], "image");
  // 16 and not 18: the line break before the closing delimiter belongs to the delimiter.
  EXPECT_EQ(ref["size"], 16);
  const std::string image_id = ref["id"];

  w = serve("GET", "/v1/attachments/" + image_id);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, png);
  EXPECT_EQ(w.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.headers.has("Content-Security-Policy"));

  // A bare body names its file in the query; text may call itself HTML, but
  // it is served where it cannot run.
  w = serve("POST", "/v1/threads/t1/attachments?name=page.html", "<script>alert(1)</script>",
            {{"Content-Type", "text/html; charset=utf-8"}});
  ASSERT_EQ(w.status, 201) << w.body;
  ref = json::Value::parse(w.body);
  EXPECT_EQ(ref["kind"], "text");
  w = serve("GET", "/v1/attachments/" + ref["id"].get<std::string>());
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "<script>alert(1)</script>");
  // The upload handler passes the Content-Type on whole, so the charset parameter is dropped
  // beneath it, before the record is stored.
  EXPECT_EQ(w.headers.get("Content-Type"), "text/html");
  EXPECT_TRUE(w.headers.has("Content-Security-Policy"));

  struct Case {
    std::string name;
    std::string target;
    std::string body;
    std::string content_type;
    int status;
    std::string code;
  };
  // The large text is 1048577 bytes, one more than 1 << 20. The form in the last case is well
  // formed, but its single part has no headers, so nothing marks it as a file.
  const Case refusals[] = {
      {"declared type contradicts the bytes", "/v1/threads/t1/attachments?name=a.jpg", png, "image/jpeg", 415,
       "attachment_type_unsupported"},
      {"text over its limit", "/v1/threads/t1/attachments?name=big.txt", std::string((1 << 20) + 1, 'a'),
       "text/plain", 413, "attachment_too_large"},
      {"unknown thread", "/v1/threads/nope/attachments?name=a.txt", "hello", "text/plain", 404, "thread_not_found"},
      {"no file name", "/v1/threads/t1/attachments", "hello", "text/plain", 400, "invalid_request"},
      {"form without a file", "/v1/threads/t1/attachments", "--b\r\n\r\nx\r\n--b--", "multipart/form-data; boundary=b",
       400, "invalid_request"},
  };
  for (const auto& c : refusals) {
    w = serve("POST", c.target, c.body, {{"Content-Type", c.content_type}});
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, "{\"code\":\"" + c.code + "\"}\n") << c.name;
  }

  w = serve("GET", "/v1/attachments/nope");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "{\"code\":\"attachment_not_found\"}\n");
  // Deletes the file behind the store's back and keeps the record, so Get succeeds and opening the
  // file fails; the client must see the same 404 as for an unknown id.
  std::filesystem::remove(db_->dir() / "attachments" / "t1" / image_id);
  w = serve("GET", "/v1/attachments/" + image_id);
  EXPECT_EQ(w.status, 404) << "a record whose file is gone";
}

}  // namespace
}  // namespace morvalix::httpapi::threadapi
