#include "apps/desktop/src/updater/gate.h"
#include "apps/desktop/src/updater/install.h"

#include <sys/stat.h>

#include <mutex>

#include <gtest/gtest.h>

#include "apps/desktop/src/terminal/test_support.h"
#include "apps/desktop/src/updater/test_support.h"
#include "common/linkproof/linkproof.h"
#include "tests/support/http_standin.h"
#include "tests/support/process.h"
#include "tests/support/standin.h"

namespace morvalix::desktop::updater {
namespace {

using testing::StandinAnswer;
using testing::StandinRequest;

// The first row carries "required" and "terminals" too, which are skipped. An array is read by
// position, so [true,false,4,5] is busy, not draining, 4 runs and 5 work, and one of two values
// leaves both counts at 0. A repeated key is refused rather than letting the last one win.
TEST(Activity, AnObjectOrAnArrayOfItsFourValues) {
  struct Case {
    const char* text;
    bool ok;
    gate::Activity want;
  };
  const std::vector<Case> cases = {
      {R"({"required":true,"draining":true,"terminals":1,"runs":2,"work":3,"busy":true})", true, {true, true, 2, 3}},
      {R"({"busy":false,"draining":false})", true, {false, false, 0, 0}},
      {R"([true,false,4,5])", true, {true, false, 4, 5}},
      {R"([false,true])", true, {false, true, 0, 0}},
      {R"({"draining":true,"runs":0,"work":0})", false, {}},
      {R"({"busy":"no","draining":false})", false, {}},
      {R"({"busy":false,"draining":false,"runs":-1})", false, {}},
      {R"({"busy":false,"busy":true,"draining":false})", false, {}},
      {R"({"busy":false,"draining":false} x)", false, {}},
      {R"([false])", false, {}},
      {R"(null)", false, {}},
  };
  for (const auto& c : cases) {
    auto a = gate::read_activity(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(a.error().message(), "update_activity_invalid");
      continue;
    }
    EXPECT_EQ(a->busy, c.want.busy) << c.text;
    EXPECT_EQ(a->draining, c.want.draining) << c.text;
    EXPECT_EQ(a->runs, c.want.runs) << c.text;
    EXPECT_EQ(a->work, c.want.work) << c.text;
  }
}

// A recording stand-in of the server: it writes the connection file,
// proves its listener with the token of the moment and answers the state
// routes from a script.
class ServerAgreement : public ::testing::Test {
 protected:
  ServerAgreement() {
    // Comes first, so that the connection file and token_ agree before an updater exists.
    write_connection(std::string(64, 'a'));
    server_.respond([this](const StandinRequest& r) -> std::optional<StandinAnswer> {
      // What follows this prefix is the nonce to prove. Other targets return nothing here and so
      // get the fallback answer.
      const std::string prefix = std::string(linkproof::kPath) + "?nonce=";
      if (!r.target.starts_with(prefix)) return std::nullopt;
      std::lock_guard lock(mu_);
      return StandinAnswer{.body = R"({"proof":")" + linkproof::prove(token_, r.target.substr(prefix.size())) + "\"}"};
    });
    server_.fallback({.body = kIdle});
    Links links;
    // Stands in for the terminal registry: it records each flag it is given and reports as many
    // busy terminals as the test has set.
    links.update_gate = [this](bool flag) {
      std::lock_guard lock(mu_);
      flags_.push_back(flag);
      return busy_terminals_;
    };
    auto s = Settings{};
    // Equal identifiers make this the production build for push_gate(), which otherwise sends
    // nothing.
    s.identifier = s.production_identifier = "org.morvalix.test";
    u_ = std::make_unique<Updater>(s, links);
  }
  // Changing the token is how a test plays another server at the same address. token_ is set
  // before the file is written, so whoever reads the new file also meets a proof made with the new
  // token.
  void write_connection(const std::string& token) {
    {
      std::lock_guard lock(mu_);
      token_ = token;
    }
    const std::string file = home_.dir.path + "/connection.json";
    testing::write_file(file, R"({"addr":")" + server_.url().substr(7) + R"(","token":")" + token + R"("})");
    ::chmod(file.c_str(), 0600);
  }
  // The state exchanges, "METHOD body", in order.
  std::vector<std::string> exchanges() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      // Proof requests are left out, so the list shows agreements only.
      if (r.target == "/v1/update/state") out.push_back(r.method + " " + r.body);
    }
    return out;
  }
  // Returns a copy, and the lock ends with the statement, so a test can look at it without holding
  // up the updater.
  model::Snapshot snap() { return u_->lock()->snapshot; }

  static constexpr const char* kIdle = R"({"required":false,"draining":false,"terminals":0,"runs":0,"work":0,"busy":false})";
  test::ConfigHome home_;
  // Uses home_'s path in its initializer, so it has to stay declared after home_.
  test::EnvGuard connection_{"MORVALIX_CONNECTION_FILE", home_.dir.path + "/connection.json"};
  testing::HttpStandin server_;
  std::mutex mu_;
  std::string token_;
  std::vector<bool> flags_;
  std::uint64_t busy_terminals_ = 0;
  // Declared last and so destroyed first, while mu_ and flags_, which its link callback uses,
  // still exist.
  std::unique_ptr<Updater> u_;
};

TEST_F(ServerAgreement, APutWhenTheStateOrTheServerChangedElseABodilessGetOnOneConnection) {
  install::tick(*u_);
  install::tick(*u_);
  install::tick(*u_);
  const std::string idle = R"({"draining":false,"required":false,"terminals":0})";
  // A GET shows as "GET " with the space, since its recorded body is empty.
  EXPECT_EQ(exchanges(), (std::vector<std::string>{"PUT " + idle, "GET ", "GET "}));
  EXPECT_EQ(server_.connections(), 1u) << "the connection is kept";
  EXPECT_FALSE(snap().busy);
  for (const auto& r : server_.requests()) {
    if (r.method == "PUT") {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
  }

  // Another server: proven again, and the state is sent whole.
  write_connection(std::string(64, 'b'));
  server_.fallback({.body = R"({"busy":true,"draining":false,"runs":2,"work":1})"});
  install::tick(*u_);
  // The body is the same as before; the changed token alone turns the GET into a PUT.
  EXPECT_EQ(exchanges().back(), "PUT " + idle);
  EXPECT_TRUE(snap().busy);
  // The snapshot adds up both counts of the answer: 2 runs and 1 work.
  EXPECT_EQ(snap().waiting_work, 3u);
  std::size_t proofs = 0;
  for (const auto& r : server_.requests()) proofs += r.target.starts_with(linkproof::kPath) ? 1 : 0;
  // One proof for each token: the three ticks with the first token needed just one.
  EXPECT_EQ(proofs, 2u);

  // A restart asked while two terminals are busy; forced, they count 0.
  busy_terminals_ = 2;
  u_->lock()->snapshot.restart_requested = true;
  install::tick(*u_);
  // restart_requested goes out as "draining", and it also raises the flag given to the terminals.
  EXPECT_EQ(exchanges().back(), R"(PUT {"draining":true,"required":false,"terminals":2})");
  EXPECT_EQ(snap().waiting_terminals, 2u);
  EXPECT_TRUE(flags_.back());
  u_->lock()->restart_anyway = true;
  install::tick(*u_);
  // The two terminals are still busy, but a forced restart no longer waits for them. The changed
  // count makes a new body, hence a PUT again.
  EXPECT_EQ(exchanges().back(), R"(PUT {"draining":true,"required":false,"terminals":0})");
  EXPECT_EQ(snap().waiting_terminals, 0u);
}

// Each case fails once and then repeats the same state with a good answer. Had the earlier
// agreement been kept, that repeat would be a GET. The good answer also sets up the next case,
// whose failing exchange therefore goes out as a GET.
TEST_F(ServerAgreement, FailuresForgetTheLastAgreement) {
  struct Case {
    const char* name;
    StandinAnswer answer;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no busy", {.body = R"({"draining":true,"runs":0,"work":0})"}, "update_activity_invalid"},
      {"409 not JSON", {.status = 409, .body = "refused", .content_type = "text/plain"}, "network"},
      {"409 JSON", {.status = 409, .body = R"({"code":"update_required"})"}, "update_required"},
      {"500", {.status = 500, .body = "{}"}, "network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.fallback(c.answer);
    auto a = install::synchronize(*u_);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), c.code);
    server_.fallback({.body = kIdle});
    ASSERT_TRUE(install::synchronize(*u_));
    const auto ex = exchanges();
    EXPECT_TRUE(ex.back().starts_with("PUT ")) << "sent whole after a failure";
  }
}

TEST_F(ServerAgreement, NoServerIsBusyWithNothingWaiting) {
  ::unlink((home_.dir.path + "/connection.json").c_str());
  // A leftover count, to show that tick() clears it when the server cannot be reached.
  u_->lock()->snapshot.waiting_work = 7;
  install::tick(*u_);
  EXPECT_TRUE(snap().busy);
  EXPECT_EQ(snap().waiting_work, 0u);
  auto a = install::synchronize(*u_);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "server_not_running");
  // Without a connection file not even a proof is asked for.
  EXPECT_EQ(server_.count(), 0u);
}

// Real terminal sessions, each with a command in the foreground.
TEST_F(ServerAgreement, BusyTerminalsAreCountedForTheServer) {
  testing::TempDir home, root;
  auto terminals = std::make_shared<terminal::Registry>(terminal::test::config("/bin/sh", home.path, root.path));
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto info = terminals->spawn({home.path, {80, 24}}, std::make_shared<terminal::test::Recorder>());
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_TRUE(terminals->write(info->id, "sleep 30\n"));
    ids.push_back(info->id);
  }
  // The shells need a moment to start their commands; going on earlier could count 0 or 1 busy
  // terminals.
  ASSERT_TRUE(testing::eventually([&] { return terminals->update_gate(false) == 2; }));
  Links links;
  // Captures the shared pointer by value, so the registry lives as long as the links do.
  links.update_gate = [terminals](bool flag) { return static_cast<std::uint64_t>(terminals->update_gate(flag)); };
  Settings s;
  // A separate updater with real terminals, yet it reaches the fixture's server through the same
  // connection file.
  Updater u(s, links);
  install::tick(u);
  EXPECT_EQ(exchanges().back(), R"(PUT {"draining":false,"required":false,"terminals":2})");
  EXPECT_EQ(u.lock()->snapshot.waiting_terminals, 2u);
  for (const auto& id : ids) (void)terminals->kill(id);
}

TEST_F(ServerAgreement, AnotherBuildPushesNothing) {
  Settings other;
  other.identifier = "org.example.other";
  other.production_identifier = "org.morvalix.test";
  Updater u(other);
  // Holding back is reported as success, and the count below shows that no proof was requested
  // either.
  EXPECT_TRUE(network::push_gate(u));
  EXPECT_EQ(server_.count(), 0u);
  // The same call with matching identifiers sends one exchange, so the silence above comes from
  // the identifier and not from an unreachable server.
  EXPECT_TRUE(network::push_gate(*u_));
  EXPECT_EQ(exchanges().size(), 1u);
}

}  // namespace
}  // namespace morvalix::desktop::updater
