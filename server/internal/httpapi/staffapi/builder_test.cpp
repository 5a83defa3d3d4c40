/*
 * Checks the builder routes against a fake Builder: that each route hands the right arguments to
 * its operation, and that refusals get the right status and code. Requests go through a real mux,
 * so path matching, decoding and the error table all run; only the work behind the interface is
 * faked. A test sets the fake's error to make an operation fail.
 */
#include "server/internal/httpapi/staffapi/builder.h"

#include <gtest/gtest.h>

#include <optional>

#include "server/internal/staff/errors.h"
#include "tests/support/process.h"
#include "tests/support/recording_writer.h"

namespace morvalix::httpapi::staffapi {
namespace {

using morvalix::testing::make_request;
using morvalix::testing::RecordingWriter;

// Notes each call as one line of text, then fails with the set error or returns fixed values built
// from its arguments.
class FakeBuilder final : public Builder {
 public:
  Result<staff::agentbuilder::View> Open(const Context&, const std::string& project_id) override {
    // Noted before the error check, so a call that fails is recorded as well.
    calls.push_back("open " + project_id);
    if (error) return fail(*error);
    return staff::agentbuilder::View{.ThreadID = "th-" + project_id, .Created = {{"card-1", "a1"}}};
  }
  Result<staff::ChatTurn> Send(const Context&, const std::string& project_id,
                               const staff::message::Message& m) override {
    // Joins the decoded fields, which shows that text, provider and tz each landed in their own
    // member.
    calls.push_back("send " + project_id + " " + m.Text + " " + m.Provider + " " + m.TZ);
    if (error) return fail(*error);
    return staff::ChatTurn{.ThreadID = "th-" + project_id, .RunID = "run-1"};
  }
  Result<store::staffstore::Agent> CreateFromDraft(const Context&, const std::string& project_id,
                                                   const std::string& card_id, staff::AgentInput in) override {
    calls.push_back("create " + project_id + " " + card_id + " " + in.Name);
    if (error) return fail(*error);
    store::staffstore::Agent a;
    a.ID = "a1";
    a.ProjectID = project_id;
    a.Name = in.Name;
    return a;
  }
  std::vector<std::string> calls;
  std::optional<Error> error;
};

struct Fixture {
  // The mux shares the builder with the fixture, so a test can set its error or read its calls
  // after the routes exist.
  Fixture() { BuilderRoutes(mux, builder); }
  RecordingWriter serve(const std::string& method, const std::string& target, std::string body) {
    RecordingWriter w;
    auto r = make_request(method, target, std::move(body));
    mux.serve(w, r);
    return w;
  }
  std::shared_ptr<FakeBuilder> builder = std::make_shared<FakeBuilder>();
  http::Mux mux;
};

TEST(StaffBuilderRoutes, EachRouteCallsItsOperation) {
  Fixture f;
  auto open = f.serve("GET", "/v1/projects/P/staff/builder", "");
  EXPECT_EQ(open.status, 200);
  // The created member maps a card's id to the id of the agent made from it.
  EXPECT_EQ(open.body, "{\"thread_id\":\"th-P\",\"created\":{\"card-1\":\"a1\"}}\n");

  auto send = f.serve("POST", "/v1/projects/P/staff/builder",
                      R"({"text":"Watch shoe prices daily","provider":"claude","tz":"Europe/Berlin"})");
  EXPECT_EQ(send.status, 202);
  EXPECT_EQ(send.body, "{\"thread_id\":\"th-P\",\"run_id\":\"run-1\"}\n");

  auto create = f.serve("POST", "/v1/projects/P/staff/builder/drafts/card-1", R"({"name":"Shoes"})");
  EXPECT_EQ(create.status, 201);
  // Looks only for the id, so other members of the agent may change without breaking this test.
  EXPECT_NE(create.body.find("\"id\":\"a1\""), std::string::npos) << create.body;

  // Compares the whole list, so an extra, missing or reordered call fails too.
  EXPECT_EQ(f.builder->calls, (std::vector<std::string>{"open P", "send P Watch shoe prices daily claude Europe/Berlin",
                                                        "create P card-1 Shoes"}));
}

TEST(StaffBuilderRoutes, RefusalsMapToTheirCodes) {
  struct Case {
    // Without an error the fake would succeed, so the refusal has to come from decoding the body.
    std::optional<Error> error;
    std::string method, target, body;
    int status;
    std::string code;
  };
  // The first three bodies fail in decode: an empty one, a number where text belongs and an array
  // that is cut off. The others decode well and fail in the operation.
  const std::vector<Case> cases = {
      {std::nullopt, "POST", "/v1/projects/P/staff/builder", "", 400, "invalid_request"},
      {std::nullopt, "POST", "/v1/projects/P/staff/builder", R"({"text":5})", 400, "invalid_request"},
      {std::nullopt, "POST", "/v1/projects/P/staff/builder/drafts/c", "[", 400, "invalid_request"},
      {staff::invalid("provider is claude or codex"), "POST", "/v1/projects/P/staff/builder", R"({"text":"x"})", 400,
       "invalid_request"},
      {Error(staff::ErrBusy), "POST", "/v1/projects/P/staff/builder", R"({"text":"x"})", 409, "staff_busy"},
      {staff::invalid("unknown card"), "POST", "/v1/projects/P/staff/builder/drafts/c", "{}", 400,
       "invalid_request"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so no error carries over to the next.
    Fixture f;
    f.builder->error = c.error;
    auto w = f.serve(c.method, c.target, c.body);
    EXPECT_EQ(w.status, c.status) << c.target << " " << c.body;
    // The quotes are part of the search, so a longer code that merely contains the expected one
    // does not match.
    EXPECT_NE(w.body.find("\"" + c.code + "\""), std::string::npos) << w.body;
  }
}

}  // namespace
}  // namespace morvalix::httpapi::staffapi
