#include "server/internal/apitool/run/service.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/apitool/httpfile/httpfile.h"
#include "server/internal/store/threadstore/testdb.h"
#include "tests/support/http_standin.h"

namespace morvalix::apitool::run {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using morvalix::testing::HttpStandin;
using morvalix::testing::StandinAnswer;
using morvalix::testing::StandinRequest;

// Goes through as_error so that tests compare the code, which does not change with the wording of
// a message.
std::string code_of(const morvalix::Error& e) { return as_error(e).code; }

// A failed result is noted as a non-fatal failure and yields a default value, so the caller goes
// on. Tests that dereference the result itself need their own ASSERT.
json::Value parsed(const morvalix::Result<std::string>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? json::Value::parse(*r) : json::Value();
}

// A run's announcement as the server makes it: one "api.run_changed" event.
contract::Envelope announce(const history::Announced& a) {
  contract::Envelope e;
  e.schema_version = 1;
  // Derived from the run id, so each run has its own event id.
  e.event_id = "api:" + a.run_id;
  e.occurred_at = contract::server_time(timefmt::now());
  e.project_id = a.project_id;
  e.type = "api.run_changed";
  // The run's JSON becomes the payload unchanged; tests read title, run_id and key back from it.
  e.payload = a.json;
  return e;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array; afterwards it
    // holds the path of the new folder.
    char tmpl[] = "/tmp/apisvc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    project_.id = "p1";
    project_.root = tmpl;
    put("http-client.env.json", R"({"dev": {"base": ")" + standin_.url() + R"("}, "prod": {"base": ")" +
                                    standin_.url() + R"("}})");
    // The key stands under $shared and not under dev, yet runs in dev resolve it.
    put("http-client.private.env.json", R"({"$shared": {"apiKey": "real-key-123"}})");
    put("api/requests.http",
        "### login\n# @name login\nPOST {{base}}/login\n\n{\"key\":\"{{apiKey}}\"}\n# @expect status == 200\n\n"
        "### me\n# @name me\nGET {{base}}/me\nAuthorization: Bearer {{login.response.body.token}}\n"
        "X-Key: {{apiKey}}\n# @expect status == 200\n\n"
        "### plain real-key-123\nGET {{base}}/plain\n");
    db_.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one')");
  }
  void TearDown() override { stdfs::remove_all(project_.root); }

  // Creates the parent folders and replaces an existing file, so a test can swap out what SetUp
  // wrote. The temporary stream closes at the end of its statement, so the data is on file before
  // the service reads it.
  void put(const std::string& rel, const std::string& data) {
    stdfs::create_directories((stdfs::path(project_.root) / rel).parent_path());
    std::ofstream(stdfs::path(project_.root) / rel, std::ios::binary) << data;
  }
  // Reads in binary, so a comparison before and after an update is exact to the byte. A file that
  // can't be opened gives an empty string.
  std::string get(const std::string& rel) {
    std::ifstream f(stdfs::path(project_.root) / rel, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The common input: writes allowed and no before_write hook. Tests narrow it with file, request
  // or id; without these a batch takes the project's request files.
  RunInput writes(std::string env = "dev") {
    RunInput in;
    in.env = std::move(env);
    in.allow_write = true;
    in.initiator = {"user", ""};
    return in;
  }

  // The order of these members matters: history_ holds on to db_ and service_ records through
  // history_, so each is built after what it uses and destroyed before it.
  HttpStandin standin_;
  Project project_;
  store::testing::TestDB db_;
  // No announcer here. Tests that look at events build a second Store with announce.
  history::Store history_{*db_, nullptr};
  Service service_{std::make_shared<Client>(2s), std::make_shared<StoreRecorder>(history_)};
};

TEST_F(ServiceTest, BatchChainsNamedResultsAndMasksPrivateValues) {
  // Answers are used up in order, one per request. The first echoes the private key, so the
  // batch's answer would show it if response bodies were not masked.
  standin_.script({StandinAnswer{.body = R"({"token":"tok-1","echo":"real-key-123"})"},
                   StandinAnswer{.body = R"({"me":"ok"})"}, StandinAnswer{.body = "plain"}});
  auto out = service_.All(Context(), project_, writes());
  const json::Value batch = parsed(out);
  // Counts the plain request too, although its own state is "none" because it has nothing to
  // check.
  EXPECT_EQ(batch["passed"], 3);
  EXPECT_EQ(batch["failed"], 0);
  EXPECT_EQ(batch["env"], "dev");
  // An ASSERT, because the lines below index into the results.
  ASSERT_EQ(batch["results"].size(), 3u);
  EXPECT_EQ(batch["results"][0]["state"], "pass");
  EXPECT_EQ(batch["results"][2]["state"], "none");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->find("real-key-123"), std::string::npos) << *out;
  EXPECT_NE(out->find("••••••"), std::string::npos);

  auto seen = standin_.requests();
  ASSERT_EQ(seen.size(), 3u);
  // Masking applies to what the service reports and stores; the request itself must carry the real
  // value or the server would refuse the key.
  EXPECT_EQ(seen[0].body, R"({"key":"real-key-123"})");
  // The token comes from the body of the first answer, which shows that a named result is usable
  // by the next request of the same batch.
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[1].header("X-Key"), "real-key-123");

  // The runs with expectations are in the history, masked; the plain one is not.
  EXPECT_EQ(db_.count("SELECT count(*) FROM api_runs"), 2);
  EXPECT_EQ(db_.count("SELECT count(*) FROM api_runs WHERE result LIKE '%real-key-123%'"), 0);
  // The listing shows the last results.
  const json::Value list = parsed(service_.List(Context(), project_));
  ASSERT_EQ(list["files"].size(), 1u);
  EXPECT_EQ(list["files"][0]["requests"][0]["last"]["state"], "pass");
  // The plain request has no row in the history, so this state comes from the service's own
  // memory. A service started anew has no last result for it.
  EXPECT_EQ(list["files"][0]["requests"][2]["last"]["state"], "none");
  // The title is masked although the request file holds the key in plain text.
  EXPECT_EQ(list["files"][0]["requests"][2]["title"], "plain ••••••");
}

// The login runs in dev only. The second request then fails in prod, where no login result exists,
// and passes in dev with the token kept from the earlier call.
TEST_F(ServiceTest, SessionsAreKeptPerEnvironment) {
  standin_.fallback(StandinAnswer{.body = R"({"token":"tok-2"})"});
  ASSERT_TRUE(service_.All(Context(), project_, [&] {
    RunInput in = writes();
    // Selects by name, so the batch sends the login alone and leaves its result in the dev
    // session.
    in.request = "login";
    return in;
  }()));
  RunInput me = writes("prod");
  me.id = "api/requests.http#1";
  const json::Value other = parsed(service_.One(Context(), project_, me));
  // The missing variable is reported inside a successful answer, as the state of the request, not
  // as an error of the call.
  EXPECT_EQ(other["state"], "error");
  EXPECT_EQ(other["code"], "api_var_missing");
  me.env = "dev";
  const json::Value same = parsed(service_.One(Context(), project_, me));
  EXPECT_EQ(same["state"], "pass");
  EXPECT_EQ(standin_.requests().back().header("Authorization"), "Bearer tok-2");
  // A full batch starts without earlier named results.
  standin_.fallback(StandinAnswer{.status = 500});
  const json::Value batch = parsed(service_.All(Context(), project_, writes()));
  EXPECT_EQ(batch["results"][1]["state"], "skip");
}

// A run waiting behind another of its session (one held by an approval
// card) ends with its caller: it sends nothing and records nothing, and the
// session's turns go on once the card is answered.
TEST_F(ServiceTest, ARunWaitingForItsTurnEndsWithItsCaller) {
  standin_.fallback(StandinAnswer{.body = R"({"token":"tok"})"});
  // Two signals: card_open tells the test that the held run has reached its approval, and answer
  // lets that run go on.
  std::promise<void> card_open;
  std::promise<void> answer;
  RunInput held = writes();
  held.id = "api/requests.http#0";
  // The future is shared because the hook must be copyable and a plain std::future is not. The
  // hook is reached since the login is a POST, and it blocks before anything is sent.
  held.before_write = [&, answer = answer.get_future().share()](const Context&, const Summary&) -> morvalix::Result<void> {
    card_open.set_value();
    answer.wait();
    return {};
  };
  auto first = std::async(std::launch::async, [&] { return service_.One(Context(), project_, held); });
  // Without this wait the second run could take the session's turn first, and nothing would be
  // held up.
  card_open.get_future().wait();

  RunInput mine = writes();
  mine.id = "api/requests.http#2";
  std::stop_source client;
  // Stops the caller after a pause, which gives the call below time to start waiting for its turn.
  std::thread gone([&] {
    std::this_thread::sleep_for(200ms);
    client.request_stop();
  });
  const auto from = std::chrono::steady_clock::now();
  auto waited = service_.One(Context().with_stop(client.get_token()), project_, mine);
  const auto took = std::chrono::steady_clock::now() - from;
  gone.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().is(ErrCanceled)) << waited.error().message();
  // The card is still unanswered here, so a quick return can only come from the stop.
  EXPECT_LT(took, 1s);
  // Neither run has sent anything: the held one is still before its request and the stopped one
  // never got its turn.
  EXPECT_EQ(standin_.count(), 0u);
  // Another environment's session is not held up meanwhile.
  EXPECT_TRUE(service_.One(Context(), project_, [&] {
    RunInput in = writes("prod");
    in.id = "api/requests.http#2";
    return in;
  }()));

  answer.set_value();
  ASSERT_TRUE(first.get());
  // Two in all: the plain request of prod and the login that was held. The stopped run is not
  // among them.
  EXPECT_EQ(standin_.count(), 2u);
  // The same input without the stop now runs, so the abandoned wait did not block the session.
  const json::Value after = parsed(service_.One(Context(), project_, mine));
  EXPECT_EQ(after["state"], "none");
  EXPECT_EQ(standin_.count(), 3u);
  for (const auto& r : standin_.requests()) EXPECT_TRUE(r.target == "/login" || r.target == "/plain") << r.target;
}

TEST_F(ServiceTest, RefusalStopsTheBatchAndKeepsWhatRanBefore) {
  // A read, then two writes, of which the hook allows the first and refuses the second.
  put("api/requests.http",
      "### a\nGET {{base}}/a\n# @expect status == 200\n\n### b\nPOST {{base}}/b\n# @expect status == 200\n\n"
      "### c\nPUT {{base}}/c\n# @expect status == 200\n");
  RunInput in = writes();
  std::vector<Summary> asked;
  in.before_write = [&](const Context&, const Summary& s) -> morvalix::Result<void> {
    asked.push_back(s);
    if (s.method == "PUT") return fail(make_error(ErrActionDenied));
    return {};
  };
  auto out = service_.All(Context(), project_, in);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(code_of(out.error()), "action_denied");
  // Three requests but two questions: the GET goes out without asking.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].url, standin_.url() + "/b");  // after expansion
  // The two requests before the refusal were sent, and the next check finds both recorded although
  // the batch as a whole returns an error.
  EXPECT_EQ(standin_.count(), 2u);
  EXPECT_EQ(db_.count("SELECT count(*) FROM api_runs"), 2);
  const json::Value list = parsed(service_.List(Context(), project_));
  EXPECT_EQ(list["files"][0]["requests"][1]["last"]["state"], "pass");
  // The refused request was never run, so it has no last result, not even a failed one.
  EXPECT_FALSE(list["files"][0]["requests"][2].contains("last"));
}

// A request that hangs must not hold back the records of those that finished
// before it (a stop or a crash meanwhile would lose them): the batch writes
// them in groups as it goes, announced in order.
TEST_F(ServiceTest, BatchRecordsFinishedRunsInGroupsAsItGoes) {
  constexpr int kFast = 45;
  std::string many;
  for (int i = 0; i < kFast; ++i) {
    many += "### r" + std::to_string(i) + "\nGET {{base}}/r\n# @expect status == 200\n\n";
  }
  many += "### slow\nGET {{base}}/slow\n# @expect status == 200\n";
  put("api/many.http", many);
  // An empty optional passes the request on to the fallback answer, so only the slow target is
  // delayed.
  standin_.respond([](const StandinRequest& r) -> std::optional<StandinAnswer> {
    if (r.target == "/slow") return StandinAnswer{.body = "{}", .delay = 2500ms};
    return std::nullopt;
  });
  standin_.fallback(StandinAnswer{.body = "{}"});

  // Each write the bus is handed is one group: its runs and their events.
  struct Groups : store::db::MemoryWriter {
    // Runs fn, which yields the change records of one write, and keeps their titles as one group.
    // A failing fn is passed on and leaves no group.
    morvalix::Result<void> Write(const WriteFn& fn) override {
      auto records = fn();
      if (!records) return fail(records.error());
      std::vector<std::string> titles;
      for (const store::db::ChangeRecord& rec : *records) {
        // A record without an event can't be read as a run; its placeholder title then breaks the
        // comparison of the order below.
        auto r = history::read_run(rec.appended ? rec.appended->payload : "");
        titles.push_back(r ? r->title : "<unreadable>");
      }
      std::lock_guard lock(mu);
      groups.push_back(std::move(titles));
      return {};
    }
    // Guards groups, which the batch fills from other threads while the test owns the object.
    std::mutex mu;
    std::vector<std::vector<std::string>> groups;
  };
  auto bus = std::make_shared<Groups>();
  db_->SetMemoryWriter(bus);
  history::Store announcing{*db_, announce};
  // Ten seconds in place of the fixture's two, since the slow answer takes two and a half.
  Service service{std::make_shared<Client>(10s), std::make_shared<StoreRecorder>(announcing)};
  RunInput in = writes();
  in.file = "api/many.http";
  auto batch = std::async(std::launch::async, [&] { return service.All(Context(), project_, in); });

  const std::string stored = "SELECT count(*) FROM api_runs WHERE project_id = 'p1'";
  // Shorter than the slow answer's 2500 ms, so the polling ends while that request is still open
  // even if the rows never come.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (db_.count(stored) < kFast && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(db_.count(stored), kFast);
  // A zero wait only asks for the state; timeout means the batch is still running, so the 45 rows
  // were stored before its end.
  EXPECT_EQ(batch.wait_for(0s), std::future_status::timeout) << "the slow request has not been answered yet";

  const json::Value out = parsed(batch.get());
  EXPECT_EQ(out["passed"], kFast + 1);
  EXPECT_EQ(db_.count(stored), kFast + 1);
  std::vector<std::string> order;
  std::lock_guard lock(bus->mu);
  // Joins the groups in the order they were written, so the check covers the order within a group
  // and from one group to the next.
  for (const auto& g : bus->groups) order.insert(order.end(), g.begin(), g.end());
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kFast + 1));
  for (int i = 0; i < kFast; ++i) EXPECT_EQ(order[i], "r" + std::to_string(i));
  EXPECT_EQ(order.back(), "slow");
}

// A writer slower than the requests must not fall further behind in groups
// of kRecordGroup: what piled up while it wrote goes in larger groups (up to
// kRecordGroupMost), still in the batch's order, every run once.
TEST_F(ServiceTest, AWriterThatFellBehindCatchesUpInLargerGroups) {
  constexpr int kRuns = 130;
  std::string many;
  for (int i = 0; i < kRuns; ++i) {
    many += "### r" + std::to_string(i) + "\nGET {{base}}/r\n# @expect status == 200\n\n";
  }
  put("api/many.http", many);
  standin_.fallback(StandinAnswer{.body = "{}"});

  // Holds its first write until the test lets it go, as a slow disk would.
  struct Slow : Recorder {
    // No earlier runs, so the service starts with an empty history.
    morvalix::Result<history::LatestRuns> Latest(const Context&, const std::string&) override {
      return history::LatestRuns{};
    }
    morvalix::Result<void> SaveAll(const Context&, const std::vector<history::Run>& runs) override {
      std::unique_lock lock(mu);
      // Only the first write waits: once it has added its group, later calls find groups filled
      // and pass at once. The wait gives up the mutex, so the test can set released.
      cv.wait(lock, [&] { return !groups.empty() || released; });
      std::vector<std::string> titles;
      for (const history::Run& r : runs) titles.push_back(r.title);
      groups.push_back(std::move(titles));
      return {};
    }
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::vector<std::vector<std::string>> groups;
  };
  auto slow = std::make_shared<Slow>();
  Service service{std::make_shared<Client>(10s), slow};
  RunInput in = writes();
  in.file = "api/many.http";
  auto batch = std::async(std::launch::async, [&] { return service.All(Context(), project_, in); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  // All 130 requests arrive while the first write is still held, which shows that sending does not
  // wait for the recorder and lets the finished runs pile up.
  while (standin_.count() < static_cast<std::size_t>(kRuns) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(standin_.count(), static_cast<std::size_t>(kRuns));
  {
    // Set under the mutex, so the change can't fall between the writer's test of the condition and
    // its sleep, which would lose the wake-up.
    std::lock_guard lock(slow->mu);
    slow->released = true;
  }
  slow->cv.notify_all();
  const json::Value out = parsed(batch.get());
  EXPECT_EQ(out["passed"], kRuns);

  std::lock_guard lock(slow->mu);
  std::vector<std::string> order;
  std::size_t largest = 0;
  for (const auto& g : slow->groups) {
    EXPECT_LE(g.size(), kRecordGroupMost);
    largest = std::max(largest, g.size());
    order.insert(order.end(), g.begin(), g.end());
  }
  // The size that tells the two cases apart: a writer that kept to the normal group size would
  // never exceed kRecordGroup.
  EXPECT_GT(largest, kRecordGroup) << "the runs that waited went in groups of " << kRecordGroup;
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kRuns));
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(order[i], "r" + std::to_string(i));
}

// The writer sleeps once it has written all that waits; the next run must
// wake it, or that run's record would wait for the end of the batch. A pause
// before the second answer lets the writer go to sleep after the first.
TEST_F(ServiceTest, ARunAfterAPauseIsRecordedBeforeTheBatchEnds) {
  put("api/paused.http",
      "### r0\nGET {{base}}/r\n# @expect status == 200\n\n### r1\nGET {{base}}/pause\n# @expect status == 200\n\n"
      "### slow\nGET {{base}}/slow\n# @expect status == 200\n");
  // The first answer comes at once, the second after 300 ms and the third 2500 ms after its
  // request, so the batch can't end before about 2800 ms.
  standin_.respond([](const StandinRequest& r) -> std::optional<StandinAnswer> {
    if (r.target == "/pause") return StandinAnswer{.body = "{}", .delay = 300ms};
    if (r.target == "/slow") return StandinAnswer{.body = "{}", .delay = 2500ms};
    return std::nullopt;
  });
  standin_.fallback(StandinAnswer{.body = "{}"});
  Service service{std::make_shared<Client>(10s), std::make_shared<StoreRecorder>(history_)};
  RunInput in = writes();
  in.file = "api/paused.http";
  auto batch = std::async(std::launch::async, [&] { return service.All(Context(), project_, in); });

  // The inner query sorts, so the joined text does not depend on the order of insertion. A key is
  // the file, two colons and the title.
  const std::string stored = "SELECT group_concat(test_key, ',') FROM (SELECT test_key FROM api_runs ORDER BY test_key)";
  const std::string want = "api/paused.http::r0,api/paused.http::r1";
  // Ends well before the batch can. If the second run's record waited for the batch's end, the
  // text would still hold r0 alone.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (db_.text(stored) != want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(db_.text(stored), want);
  EXPECT_EQ(batch.wait_for(0s), std::future_status::timeout) << "the slow request has not been answered yet";
  EXPECT_EQ(parsed(batch.get())["passed"], 3);
  EXPECT_EQ(db_.count("SELECT count(*) FROM api_runs"), 3);
}

// A group of runs is one write, all of it or none: a run the database
// refuses must not take the others of its group with it, nor shift the
// announcements onto other runs.
TEST_F(ServiceTest, ARefusedRunLeavesTheOthersOfItsGroupRecorded) {
  std::string five;
  for (int i = 0; i < 5; ++i) five += "### r" + std::to_string(i) + "\nGET {{base}}/r\n# @expect status == 200\n\n";
  put("api/five.http", five);
  standin_.fallback(StandinAnswer{.body = "{}"});
  // Refuses the insert of r2 alone, in the middle of the five, so runs before and after it are
  // both put to the test.
  db_.exec("CREATE TRIGGER refuse_r2 BEFORE INSERT ON api_runs WHEN NEW.test_key = 'api/five.http::r2' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  history::Store announcing{*db_, announce};
  Service service{std::make_shared<Client>(2s), std::make_shared<StoreRecorder>(announcing)};
  RunInput in = writes();
  in.file = "api/five.http";
  const json::Value out = parsed(service.All(Context(), project_, in));
  EXPECT_EQ(out["passed"], 5) << "the batch's own answer does not depend on its record";

  EXPECT_EQ(db_.text("SELECT group_concat(test_key, ',') FROM (SELECT test_key FROM api_runs ORDER BY test_key)"),
            "api/five.http::r0,api/five.http::r1,api/five.http::r3,api/five.http::r4");
  // Read in cursor order, so this checks the order of the announcements as well as the absence of
  // r2.
  EXPECT_EQ(db_.text("SELECT group_concat(t, ',') FROM (SELECT envelope ->> '$.payload.title' AS t FROM events "
                     "WHERE type = 'api.run_changed' ORDER BY cursor)"),
            "r0,r1,r3,r4");
  // Counts events with no run of the same id, key and title. Zero means that each announcement
  // describes the very run it names, also after the gap left by r2.
  EXPECT_EQ(db_.count("SELECT count(*) FROM events e WHERE type = 'api.run_changed' AND NOT EXISTS (SELECT 1 FROM "
                      "api_runs r WHERE r.id = e.envelope ->> '$.payload.run_id' "
                      "AND r.test_key = e.envelope ->> '$.payload.key' AND r.result ->> '$.title' = "
                      "e.envelope ->> '$.payload.title')"),
            0);
}

TEST_F(ServiceTest, RemovedSecretsStayMaskedAndTheHistoryServesTheListing) {
  standin_.fallback(StandinAnswer{.body = R"({"token":"t"})"});
  ASSERT_TRUE(service_.All(Context(), project_, writes()));
  // The request file still holds the key in its title; only the file that named it as private is
  // emptied.
  put("http-client.private.env.json", "{}");
  const json::Value list = parsed(service_.List(Context(), project_));
  EXPECT_EQ(list["files"][0]["requests"][2]["title"], "plain ••••••");

  // A new service (a restart) takes the last results from the history.
  Service restarted{std::make_shared<Client>(2s), std::make_shared<StoreRecorder>(history_)};
  const json::Value again = parsed(restarted.List(Context(), project_));
  const auto& requests = again["files"][0]["requests"];
  EXPECT_EQ(requests[0]["last"]["state"], "pass");
  // The environment of the last run is kept in the history too, not just its state.
  EXPECT_EQ(requests[0]["last"]["env"], "dev");
  EXPECT_FALSE(requests[2].contains("last"));  // no expectations: never recorded
}

// Once the private file no longer holds the value, nothing in the project
// names it as private: only the service's memory of it keeps the answers of
// later runs, and their history, masked.
TEST_F(ServiceTest, RemovedSecretsStayMaskedInLaterRuns) {
  standin_.fallback(StandinAnswer{.body = R"({"token":"t"})"});
  ASSERT_TRUE(service_.All(Context(), project_, writes()));
  put("http-client.private.env.json", "{}");
  // The new file no longer mentions the key, so it can only come back through the server's answer.
  put("api/requests.http", "### echo\nGET {{base}}/echo\n# @expect status == 200\n");
  standin_.fallback(StandinAnswer{.body = R"({"echo":"real-key-123"})"});

  auto batch = service_.All(Context(), project_, writes());
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  EXPECT_EQ(parsed(batch)["results"][0]["state"], "pass");
  EXPECT_EQ(batch->find("real-key-123"), std::string::npos) << *batch;
  // The response body is a string inside the batch's JSON, so its quotes appear escaped here.
  EXPECT_NE(batch->find(R"({\"echo\":\"••••••\"})"), std::string::npos) << *batch;

  RunInput one = writes();
  one.id = "api/requests.http#0";
  auto single = service_.One(Context(), project_, one);
  ASSERT_TRUE(single.has_value()) << single.error().message();
  EXPECT_EQ(single->find("real-key-123"), std::string::npos) << *single;
  EXPECT_NE(single->find("••••••"), std::string::npos) << *single;

  // One row from the batch and one from the single run. The operator returns the body as plain
  // text, so its quotes are not escaped as above; the first batch's rows have another body and
  // don't count.
  EXPECT_EQ(db_.count("SELECT count(*) FROM api_runs WHERE result ->> '$.result.body' = '{\"echo\":\"••••••\"}'"),
            2);
  EXPECT_EQ(db_.count("SELECT count(*) FROM api_runs WHERE result LIKE '%real-key-123%'"), 0);
}

TEST_F(ServiceTest, BatchSelectionAndFailures) {
  put("other.http", "### o\nGET {{base}}/o\n");
  standin_.fallback(StandinAnswer{.body = "{}"});
  RunInput by_index = writes();
  // A number selects by position within each file, where a name would select by @name or the like.
  by_index.request = "0";
  const json::Value first = parsed(service_.All(Context(), project_, by_index));
  ASSERT_EQ(first["results"].size(), 2u);  // the first request of each file
  RunInput none = writes();
  none.request = "nothing";
  auto missing = service_.All(Context(), project_, none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(code_of(missing.error()), "api_request_not_found");

  // A file named outright is run even below node_modules, and without a ### line it still counts
  // as one request.
  put("node_modules/x/deep.http", "GET {{base}}/deep\n");
  RunInput skipped_folder = writes();
  skipped_folder.file = "node_modules/x/deep.http";
  EXPECT_EQ(parsed(service_.All(Context(), project_, skipped_folder))["results"].size(), 1u);

  // Taken before the broken file appears, to show that a parse failure stops the batch before the
  // intact files send anything.
  const std::size_t sent = standin_.count();
  put("broken.http", "GET /ok\n\n### bad\nGET /a HTTP/2\n");
  auto broken = service_.All(Context(), project_, writes());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(code_of(broken.error()), "api_parse_failed");
  EXPECT_EQ(standin_.count(), sent);
  const json::Value list = parsed(service_.List(Context(), project_));
  // The listing reports the broken file among its failures and succeeds, where the batch returned
  // an error.
  ASSERT_EQ(list["failures"].size(), 1u);
  EXPECT_EQ(list["failures"][0]["file"], "broken.http");

  // The broken file is still in the project, so this code also shows that an unknown environment
  // is reported ahead of a parse failure.
  RunInput unknown = writes("staging");
  EXPECT_EQ(code_of(service_.All(Context(), project_, unknown).error()), "api_env_not_found");
}

// One file past the size limit is a failure of its own: the listing and a
// run of the other files go on without it.
TEST_F(ServiceTest, AFileTooLargeToReadHidesNoOther) {
  standin_.fallback(StandinAnswer{.body = "{}"});
  // The padding alone fills the limit, so the request lines in front of it push the file over.
  put("big.http", "### big\nGET {{base}}/big\n" + std::string(apitool::httpfile::kMaxFileBytes, '#'));
  const json::Value list = parsed(service_.List(Context(), project_));
  ASSERT_EQ(list["files"].size(), 1u);
  EXPECT_EQ(list["files"][0]["file"], "api/requests.http");
  ASSERT_EQ(list["failures"].size(), 1u);
  EXPECT_EQ(list["failures"][0]["file"], "big.http");
  // Zero because the failure concerns the whole file and no line in it.
  EXPECT_EQ(list["failures"][0]["line"], 0);
  EXPECT_EQ(list["failures"][0]["code"], "api_file_not_found");

  RunInput all = writes();
  // Unlike a file that can't be parsed, one that is too large does not stop a batch over the
  // project; only naming it, as below, gives an error.
  EXPECT_FALSE(parsed(service_.All(Context(), project_, all))["results"].empty());
  RunInput good = writes();
  good.file = "api/requests.http";
  EXPECT_FALSE(parsed(service_.All(Context(), project_, good))["results"].empty());
  RunInput named = writes();
  named.file = "big.http";
  auto refused = service_.All(Context(), project_, named);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(code_of(refused.error()), "api_file_not_found");
}

TEST_F(ServiceTest, CreateAndUpdate) {
  // The -F form option is not accepted and gives the curl error, while an input with nothing in it
  // gives the general one below.
  auto bad = service_.Create(Context(), project_, Create{.curl = "curl -F a=b http://x"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(code_of(bad.error()), "api_curl_invalid");
  auto empty = service_.Create(Context(), project_, Create{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(code_of(empty.error()), "invalid_request");
  const json::Value made =
      parsed(service_.Create(Context(), project_, Create{.file = "new.http", .curl = "curl -d x=1 http://h/x"}));
  EXPECT_EQ(made["id"], "new.http#0");
  // No method is given: as with curl itself, -d makes the request a POST.
  EXPECT_EQ(made["method"], "POST");

  const std::string before = get("api/requests.http");
  Input stale{.method = "GET", .url = "{{base}}/v2", .line = 9, .end = 14};
  auto refused = service_.Update(Context(), project_, apitool::Update{"api/requests.http#1", stale});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(code_of(refused.error()), "api_request_not_found");
  EXPECT_EQ(Status(as_error(refused.error())), 409);
  EXPECT_EQ(get("api/requests.http"), before);
  Input fresh{.method = "GET", .url = "{{base}}/v2", .line = 8, .end = 14};
  const json::Value updated =
      parsed(service_.Update(Context(), project_, apitool::Update{"api/requests.http#1", fresh}));
  EXPECT_EQ(updated["url"], "{{base}}/v2");
  EXPECT_NE(get("api/requests.http").find("GET {{base}}/v2"), std::string::npos);
  // Reads the request back under its old id, which the update has kept.
  const json::Value read = parsed(service_.Request(Context(), project_, "api/requests.http#1"));
  EXPECT_EQ(read["url"], "{{base}}/v2");
}

}  // namespace
}  // namespace morvalix::apitool::run
