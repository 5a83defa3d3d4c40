// The phone's home screen through the real server: a paired phone on the
// mobile listener reads its inbox while a scripted runner stores runs, pages
// a thread's history, follows the stream from the inbox's cursor, and takes
// the previews of marketing posts put into the database with sqlite3.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "re2/re2.h"
#include "server/internal/clips/imagetest/imagetest.h"
#include "server/internal/mobile/postmedia/imagetest/imagetest.h"
#include "tests/support/http_client.h"
#include "tests/support/patience.h"
#include "tests/support/programs.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace img = mobile::postmedia::imagetest;
// Sent as Tailscale-User-Login by phone() and by the two requests built by hand, so they all come
// from the same login.
constexpr const char* kLogin = "me@example.com";

// Each test gets its own server and a phone already paired with it. Two ways in are used side by
// side: s.call() goes to the server's own API, phone() to the mobile listener found in SetUp().
class MobileFeed : public ::testing::Test {
 protected:
  // Pairing takes both sides, in this order: the phone asks and gets an id (201), the server's API
  // allows that id (204), and only then does the phone's second read carry the token.
  void SetUp() override {
    s = testing::start_server(MORVALIX_SERVER_BIN, dir);
    ASSERT_TRUE(RE2::PartialMatch(s.proc->stderr_text(), R"(mobile_addr=(\S+))", &mobile)) << s.proc->stderr_text();
    auto started = phone("/m/v1/pair", "POST", R"({"device_name":"phone"})");
    ASSERT_EQ(started.status, 201) << started.body;
    const auto id = json::parse(started.body).at("id").get<std::string>();
    ASSERT_EQ(s.call("POST", "/v1/mobile/pairing/" + id + "/allow").status, 204);
    auto got = phone("/m/v1/pair/" + id);
    ASSERT_EQ(got.status, 200) << got.body;
    token = json::parse(got.body).at("token").get<std::string>();
  }

  // While token is empty, as it is during pairing, no Authorization header is sent. Once SetUp()
  // has stored the token, every call carries it.
  testing::Response phone(const std::string& target, const std::string& method = "GET", const std::string& body = "") {
    std::map<std::string, std::string> h{{"Tailscale-User-Login", kLogin}};
    if (!token.empty()) h["Authorization"] = "Bearer " + token;
    return testing::request(mobile, method, target, h, body);
  }
  // A bad status is recorded but doesn't stop the test, since ASSERT can't be used in a function
  // that returns a value. Parsing without exceptions turns a broken body into a discarded value,
  // which fails at the caller's first at().
  json phone_json(const std::string& target) {
    auto r = phone(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Gives an empty string when the body isn't a JSON object or has no code, so a comparison with
  // the expected code fails instead of throwing.
  static std::string code(const testing::Response& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("code", "") : "";
  }

  // Call this before run(), which uses the runner without checking that it exists.
  void runner_up() {
    runner = std::make_unique<testing::ScriptedRunner>(s.addr, s.token);
    ASSERT_TRUE(runner->ok());
    runner->hello("runner-a");
    ASSERT_TRUE(runner->next("welcome").has_value());
  }
  void thread(const std::string& id) {
    auto r = s.call("PUT", "/v1/threads/" + id, R"({"project_id":"drafts","provider":"claude","title":"phone"})");
    // Integer division accepts any 2xx: 200 and 201 both give 2.
    ASSERT_EQ(r.status / 100, 2) << r.body;
  }
  // Starts a run on the thread and lets the runner report it started; the
  // run id, once its run.started is stored.
  std::string run(const std::string& thread, const std::string& request) {
    json body = {{"client_request_id", request}, {"thread_id", thread}, {"provider", "claude"}, {"text", "hi"}};
    auto r = s.call("POST", "/v1/runs", body.dump());
    EXPECT_EQ(r.status, 202) << r.body;
    // Without a 202 there is no run id to read, and waiting for a run.start would only hide the
    // real failure.
    if (r.status != 202) return "";
    const std::string id = json::parse(r.body).at("run_id");
    auto cmd = runner->next("run.start");
    EXPECT_TRUE(cmd.has_value());
    // The check keeps a command that never came from being read through an empty optional; the
    // test has already failed on the line above.
    if (cmd) runner->receipt(cmd->at("cid"), "ok");
    runner->event(testing::runnerEvent(id, thread, "drafts", 1, "run.started", json::object()));
    // An event's id is its run's id, a colon and its sequence number, so run.started is ":1" here
    // and the run's next event must be number 2.
    stored(id + ":1");
    return id;
  }
  void finish(const std::string& thread, const std::string& run, std::uint64_t seq) {
    runner->event(testing::runnerEvent(run, thread, "drafts", seq, "run.completed", json::object()));
    stored(run + ":" + std::to_string(seq));
  }
  // Waits until the event is in the database.
  void stored(const std::string& event_id) {
    // The runner's event reaches the database at some later moment, so this polls every 20 ms up
    // to a deadline. Running out of time records a failure and returns, and the test goes on.
    const auto until = std::chrono::steady_clock::now() + testing::patient(15s);
    while (std::chrono::steady_clock::now() < until) {
      if (testing::sql(s.db, "SELECT count(*) FROM events WHERE event_id = '" + event_id + "';") == "1") return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "never stored: " << event_id;
  }

  // Members are destroyed from last to first: the runner goes before the server it talks to, and
  // the directory given to the server goes last.
  testing::TempDir dir;
  testing::StartedServer s;
  std::string mobile, token;
  std::unique_ptr<testing::ScriptedRunner> runner;
};

TEST_F(MobileFeed, AnEmptyInbox) {
  auto r = phone("/m/v1/inbox");
  ASSERT_EQ(r.status, 200) << r.body;
  // The server's own start already stores an event (the work engine's
  // capacity), so the cursor is that one's; every list is empty.
  const std::string cursor = testing::sql(s.db, "SELECT coalesce(max(cursor), 0) FROM events;");
  // The whole body is compared as text, which also fixes the order of the keys and the final
  // newline. That newline stands in an ordinary literal because a raw string would keep \n as two
  // characters.
  EXPECT_EQ(r.body,
            R"({"cursor":)" + cursor + R"(,"threads":[],"plans":[],"events":[],"terminals":[],"posts":[])" "}\n");
  // Built by hand because phone() would add the token: the login header alone must not be enough.
  auto anonymous = testing::request(mobile, "GET", "/m/v1/inbox", {{"Tailscale-User-Login", kLogin}});
  EXPECT_EQ(anonymous.status, 401) << "the feed sits behind the device check";
}

TEST_F(MobileFeed, TheInboxHoldsOpenRunsAndItsCursorResumesTheStream) {
  runner_up();
  thread("t1");
  const auto done = run("t1", "req-1");
  finish("t1", done, 2);
  const auto open = run("t1", "req-2");

  auto inbox = phone_json("/m/v1/inbox");
  // Read after the inbox, yet expected to equal its cursor: run() and finish() return only once
  // their events are stored, so no runner event is still on its way.
  const std::int64_t highest = std::stoll(testing::sql(s.db, "SELECT max(cursor) FROM events;"));
  EXPECT_EQ(inbox.at("cursor"), highest);
  ASSERT_EQ(inbox.at("threads").size(), 1u);
  EXPECT_EQ(inbox.at("threads")[0].at("id"), "t1");
  ASSERT_FALSE(inbox.at("events").empty());
  std::vector<std::string> ids;
  for (const auto& e : inbox.at("events")) {
    // The finished run's two events belong to the same thread but must not appear; only the open
    // run's do.
    EXPECT_EQ(e.at("run_id"), open) << e;
    ids.push_back(e.at("event_id"));
  }
  EXPECT_EQ(ids.back(), open + ":1");

  // Through the gate, from the inbox's cursor: what comes after it.
  testing::Conn stream(mobile);
  // Written out by hand because the stream has to stay open while the test makes the next event.
  // The empty line ends the request's headers.
  stream.send("GET /v1/events?cursor=" + std::to_string(highest) + " HTTP/1.1\r\nHost: x\r\nTailscale-User-Login: " +
              kLogin + "\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  EXPECT_NE(stream.read_until("\r\n\r\n").find("HTTP/1.1 200"), std::string::npos);
  // Sent only after the 200 has been read, so the event is stored while the stream is already
  // open.
  runner->event(testing::runnerEvent(open, "t1", "drafts", 2, "run.completed", json::object()));
  const std::string text = stream.read_until("\"run.completed\"", 15s);
  std::string cursor;
  // In RE2 a dot doesn't match a newline by default, so the event id and its server_cursor must
  // stand on the same line.
  ASSERT_TRUE(RE2::PartialMatch(text, "\"event_id\":\"" + open + R"(:2".*"server_cursor":(\d+))", &cursor)) << text;
  EXPECT_GT(std::stoll(cursor), highest);
  EXPECT_EQ(text.find("\"event_id\":\"" + done), std::string::npos) << "nothing from before the cursor";
  stream.close();

  // Having seen the event on the stream, the test still waits for it in the database before asking
  // the inbox again.
  stored(open + ":2");
  EXPECT_TRUE(phone_json("/m/v1/inbox").at("events").empty()) << "no run is open any more";
}

// Pages are counted in runs, not events: with three finished runs, runs=2 gives the two newest,
// and next_before then leads to the oldest one and a null.
TEST_F(MobileFeed, AThreadsHistoryComesInPagesOfRuns) {
  runner_up();
  thread("t2");
  std::vector<std::string> runs;
  for (int i = 0; i < 3; ++i) {
    runs.push_back(run("t2", "page-" + std::to_string(i)));
    finish("t2", runs.back(), 2);
  }
  // A set drops repeats and order, as each run brings several events. An event without a run_id
  // adds an empty string and so fails the comparison.
  auto run_ids = [](const json& page) {
    std::set<std::string> out;
    for (const auto& e : page.at("events")) out.insert(e.value("run_id", ""));
    return out;
  };
  auto first = phone_json("/m/v1/threads/t2/events?runs=2");
  EXPECT_EQ(run_ids(first), (std::set<std::string>{runs[1], runs[2]}));
  ASSERT_TRUE(first.at("next_before").is_number_integer()) << first;
  const auto before = first.at("next_before").get<std::int64_t>();
  auto older = phone_json("/m/v1/threads/t2/events?runs=2&before=" + std::to_string(before));
  EXPECT_EQ(run_ids(older), (std::set<std::string>{runs[0]}));
  EXPECT_TRUE(older.at("next_before").is_null());

  // In turn: too few runs, too many, a zero cursor, an unknown parameter, a repeated one and an
  // empty value. Each is refused, not ignored or replaced by a default.
  for (const char* q : {"runs=0", "runs=21", "before=0", "x=1", "runs=2&runs=3", "runs="}) {
    auto r = phone(std::string("/m/v1/threads/t2/events?") + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(code(r), "invalid_request") << q;
  }
  auto unknown = phone("/m/v1/threads/nope/events");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(code(unknown), "thread_not_found");
}

// Posts as the marketing side would store them; no route makes them yet,
// so they are written with sqlite3. Their projects come through the routes:
// "Shop", and "Gone", removed.
class MobilePosts : public MobileFeed {
 protected:
  // The base SetUp() must run first, because made() needs its server. The removed project's id is
  // kept in gone so that a post can still point at it.
  void SetUp() override {
    MobileFeed::SetUp();
    shop = made("Shop");
    gone = made("Gone");
    ASSERT_EQ(s.call("DELETE", "/v1/projects/" + gone).status, 204);
  }
  // The folder is created on disk before the project that names it is posted. A failure gives an
  // empty id.
  std::string made(const std::string& name) {
    const std::string folder = dir.path + "/" + name;
    std::filesystem::create_directories(folder);
    auto r = s.call("POST", "/v1/projects", json{{"path", folder}, {"name", name}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? json::parse(r.body).value("id", "") : "";
  }
  // variants and media are put between quotes here, but checks goes into the SQL as it is, so that
  // NULL stays NULL; a caller with JSON brings its own single quotes. The other values must not
  // contain a single quote.
  void post(const std::string& id, const std::string& project, const std::string& status, const json& media,
            const std::string& variants = "[]", const std::string& checks = "NULL",
            const std::string& created = "2026-12-17T05:00:00Z") {
    testing::sql(s.db, "INSERT INTO marketing_posts(id, project_id, title, message, variants, media, platforms, "
                       "status, checks, origin, created_at, updated_at) VALUES ('" +
                           id + "', '" + project + "', 'Title " + id + "', '{}', '" + variants + "', '" + media.dump() +
                           "', '[\"x\"]', '" + status + "', " + checks + ", 'user', '" + created + "', '" + created +
                           "');");
  }
  // The paths in a post's media entries are relative to this folder, which is named by the
  // project's id.
  std::filesystem::path media_dir() { return std::filesystem::path(s.data_dir) / "media" / shop; }
  void file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next request.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static json entry(const std::string& path, const std::string& mime, int w, int h) {
    return {{"kind", "image"}, {"path", path}, {"mime", mime}, {"width", w}, {"height", h}};
  }
  std::string shop, gone;
};

TEST_F(MobilePosts, WaitingPostsOfFolderProjectsAreListed) {
  // The four check items count as one error and two warnings; the info item counts as neither. The
  // video with duration 0 is listed without a duration.
  post("w1", shop, "waiting",
       json::array({{{"kind", "video"}, {"duration_ms", 0}}, {{"kind", "video"}, {"duration_ms", 2500}}}),
       "[]", "'{\"items\":[{\"level\":\"error\"},{\"level\":\"warn\"},{\"level\":\"warn\"},{\"level\":\"info\"}]}'");
  // Created an hour after w1, so it comes first although it was inserted second.
  post("w2", shop, "waiting", json::array(), R"([{"platform":"x","lang":"fr","text":"Salut"}])", "NULL",
       "2026-12-17T06:00:00Z");
  // Three posts that must stay out: one in drafts, one in the removed project and one that isn't
  // waiting.
  post("d1", "drafts", "waiting", json::array());
  post("g1", gone, "waiting", json::array());
  post("s1", shop, "draft", json::array());

  auto posts = phone_json("/m/v1/inbox").at("posts");
  ASSERT_EQ(posts.size(), 2u) << posts;
  EXPECT_EQ(posts[0].at("id"), "w2") << "newest first";
  EXPECT_EQ(posts[0].at("lang"), "fr");
  const auto& p = posts[1];
  EXPECT_EQ(p.at("project_name"), "Shop");
  EXPECT_EQ(p.at("lang"), "");
  EXPECT_EQ(p.at("checks"), (json{{"errors", 1}, {"warnings", 2}}));
  EXPECT_EQ(p.at("media_count"), 2);
  EXPECT_EQ(p.at("media"), json::parse(R"([{"kind":"video"},{"kind":"video","duration_ms":2500}])"));
}

TEST_F(MobilePosts, PreviewsAreSmallJPEGsOnWhite) {
  file(media_dir() / "wide.png", clips::imagetest::PNG(4000, 2000, 1, true));
  file(media_dir() / "line.png", clips::imagetest::PNG(1000, 1, 2));
  file(media_dir() / "long.png", clips::imagetest::PNG(5000, 2, 3, true));
  // Fully transparent black: if the transparency were simply dropped, the preview would be black
  // instead of white.
  file(media_dir() / "clear.png", img::RGBA(300, 200, 0, 0, 0, 0));
  file(media_dir() / "a.gif", img::GIF(64, 48, 250, 10, 10));
  file(media_dir() / "photo.jpg", clips::imagetest::JPEG(640, 480, 4));
  file(media_dir() / "clip.jpg", clips::imagetest::JPEG(1920, 1080, 5));
  file(std::filesystem::path(s.data_dir) / "secret.png", clips::imagetest::PNG(10, 10, 6));
  // The link lies inside the media folder but leads to a file outside it.
  std::filesystem::create_symlink(std::filesystem::path(s.data_dir) / "secret.png", media_dir() / "link.png");
  // A medium's place in this array is the number in its URL, from 0 to 8. The video's clip.mp4 is
  // never written, so its preview can only come from the poster.
  post("p1", shop, "waiting",
       json::array({entry("wide.png", "image/png", 4000, 2000), entry("line.png", "image/png", 1000, 1),
                    entry("long.png", "image/png", 5000, 2), entry("clear.png", "image/png", 300, 200),
                    entry("a.gif", "image/gif", 64, 48), entry("photo.jpg", "image/jpeg", 640, 480),
                    {{"kind", "video"}, {"duration_ms", 900}, {"path", "clip.mp4"}, {"poster", "clip.jpg"},
                     {"mime", "video/mp4"}, {"width", 1920}, {"height", 1080}},
                    entry("../../secret.png", "image/png", 10, 10), entry("link.png", "image/png", 10, 10)}));

  struct Case {
    int n;
    std::uint32_t w, h;
  };
  // Widths above 1080 shrink to 1080 and smaller images keep their size. For 1920x1080 the height
  // is 607.5, cut to 607; for 5000x2 it would be 0.43, but a side never falls below 1.
  for (const auto& c : {Case{0, 1080, 540}, Case{1, 1000, 1}, Case{2, 1080, 1}, Case{3, 300, 200}, Case{4, 64, 48},
                        Case{5, 640, 480}, Case{6, 1080, 607}}) {
    SCOPED_TRACE(c.n);
    auto r = phone("/m/v1/marketing/posts/p1/media/" + std::to_string(c.n));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "image/jpeg");
    EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-store");
    EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff");
    auto d = img::DecodeJPEG(r.body);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->width, c.w);
    EXPECT_EQ(d->height, c.h);
    if (c.n == 3) {
      // JPEG loses a little, so nearly white is accepted; the 230 for the GIF's red of 250 leaves
      // room for the same reason.
      for (int ch = 0; ch < 3; ++ch) EXPECT_GE(d->at(0, 0)[ch], 250) << "transparent turns white";
    }
    if (c.n == 4) {
      EXPECT_GE(d->at(10, 10)[0], 230) << "the GIF's colour";
    }
  }
  // A valid number with a query, a negative one, one past the end, a word, and the two entries
  // that lead out of the media folder all get the same answer.
  for (const char* t : {"0?x=1", "-1", "9", "x", "7", "8"}) {
    auto r = phone(std::string("/m/v1/marketing/posts/p1/media/") + t);
    EXPECT_EQ(r.status, 404) << t;
    EXPECT_EQ(code(r), "media_missing") << t;
  }
  EXPECT_EQ(code(phone("/m/v1/marketing/posts/nope/media/0")), "media_missing");
}

}  // namespace
}  // namespace morvalix::e2e
