/*
 * Drives the template routes through a real mux with a fake service behind them, and checks the
 * statuses and bodies that come out. The fixture shares the fake with the routes, so a case can
 * set the error to return and then read back what the handler passed in. One test covers how a
 * failed template test is answered, the other covers reading definitions and the replies of the
 * remaining routes.
 */
#include "server/internal/httpapi/staffapi/templates.h"

#include <gtest/gtest.h>

#include <optional>

#include "server/internal/staff/errors.h"
#include "server/internal/store/staffstore/store.h"
#include "tests/support/recording_writer.h"

namespace morvalix::httpapi::staffapi {
namespace {

namespace api = staff::apitemplate;
namespace sst = store::staffstore;
using morvalix::testing::make_request;
using morvalix::testing::RecordingWriter;

// Answers the test with the error the case sets; keeps what it was given.
class FakeTemplates final : public Templates {
 public:
  Result<std::vector<sst::APITemplate>> List(const Context&, const std::string&) override {
    return std::vector<sst::APITemplate>{};
  }
  Result<sst::APITemplate> Create(const Context&, const std::string&, api::Input in) override {
    // Kept before the refusal, so a case can look at the decoded definition although Create always
    // fails here.
    input = std::move(in);
    return fail(refuse.value_or(Error("no")));
  }
  Result<sst::APITemplate> Update(const Context&, const std::string&, api::Input) override {
    return fail(sst::ErrNotFound);
  }
  Result<void> Delete(const Context&, const std::string&) override { return fail(sst::ErrNotFound); }
  Result<api::Response> Test(const Context&, const std::string& id, const json::Ordered& p) override {
    tested = id;
    params = p.dump();
    // The id and the parameters are already recorded at this point, whether or not the call is
    // refused.
    if (refuse) return fail(*refuse);
    return api::Response{.Status = 302, .Body = "moved", .Truncated = false};
  }
  // Stays set from one call to the next until a case replaces it; unset, Test succeeds.
  std::optional<Error> refuse;
  std::optional<api::Input> input;
  std::string tested, params;
};

struct Fixture {
  Fixture() : service(std::make_shared<FakeTemplates>()) { TemplateRoutes(mux, service); }
  RecordingWriter call(const std::string& method, const std::string& target, std::string body = "") {
    RecordingWriter w;
    auto r = make_request(method, target, std::move(body));
    mux.serve(w, r);
    return w;
  }
  std::shared_ptr<FakeTemplates> service;
  http::Mux mux;
};

TEST(StaffTemplateRoutes, ATestAnswersByTheCauseOfItsFailure) {
  Fixture f;
  auto ok = f.call("POST", "/v1/staff/templates/t1/test", R"({"params":{"q":"a","n":1}})");
  EXPECT_EQ(ok.status, 200);
  // A false truncated is left out of the answer.
  EXPECT_EQ(ok.body, "{\"status\":302,\"body\":\"moved\"}\n");
  EXPECT_EQ(f.service->tested, "t1");
  // The members come out sorted by name, n before q, though the body sent q first.
  EXPECT_EQ(f.service->params, R"({"n":1,"q":"a"})");
  EXPECT_EQ(f.call("POST", "/v1/staff/templates/t1/test", "{}").status, 200);
  EXPECT_EQ(f.service->params, "{}");
  // No refusal is set yet, so this 400 can only come from reading the body.
  EXPECT_EQ(f.call("POST", "/v1/staff/templates/t1/test", R"({"params":"q"})").status, 400);

  struct Case {
    Error err;
    int status;
    std::string body;
  };
  // The rows with a message of their own show that it changes neither the match nor the body. The
  // last row is not in the test table and shows the fallback to the staff replies.
  const Case cases[] = {
      {Error(api::ErrParamType).with_message("api_param_type: q must be a string"), 400,
       "{\"code\":\"invalid_request\"}\n"},
      {Error(api::ErrParamUnknown), 400, "{\"code\":\"invalid_request\"}\n"},
      {Error(api::ErrParamMissing), 400, "{\"code\":\"invalid_request\"}\n"},
      {api::invalid("url must be a full address whose host is fixed"), 400, "{\"code\":\"invalid_request\"}\n"},
      {Error(api::ErrSecretMissing), 500, "{\"code\":\"staff_secret_unavailable\"}\n"},
      {Error(api::ErrUnreachable).with_message("api_unreachable: a.test did not answer"), 502,
       "{\"code\":\"api_unreachable\"}\n"},
      {Error(sst::ErrNotFound), 404, "{\"code\":\"staff_not_found\"}\n"},
  };
  for (const auto& c : cases) {
    f.service->refuse = c.err;
    auto w = f.call("POST", "/v1/staff/templates/t1/test", R"({"params":{}})");
    EXPECT_EQ(w.status, c.status) << c.err.message();
    EXPECT_EQ(w.body, c.body) << c.err.message();
  }
}

TEST(StaffTemplateRoutes, DefinitionsAreReadWithTheSecretAndRefusalsMapped) {
  Fixture f;
  // One error wrapped in another: the create route does not use the test table, so the 400 comes
  // from the staff replies.
  f.service->refuse = staff::invalid(api::invalid("unknown method"));
  auto bad = f.call("POST", "/v1/projects/p1/staff/templates",
                    R"({"name":"kw","method":"head","url":"https://a.test/","secret":"s3cr3t-value"})");
  EXPECT_EQ(bad.status, 400);
  // Stops the test here if nothing was decoded, since the next lines dereference the optional.
  ASSERT_TRUE(f.service->input);
  EXPECT_EQ(f.service->input->Secret, "s3cr3t-value");
  EXPECT_EQ(f.service->input->Method, "head");
  f.service->refuse = Error(sst::ErrTemplateExists);
  auto clash = f.call("POST", "/v1/projects/p1/staff/templates", R"({"name":"kw"})");
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.body, "{\"code\":\"staff_template_exists\"}\n");
  // The fake would still answer with the 409 set above, so a 400 proves the body was refused
  // before Create was called.
  EXPECT_EQ(f.call("POST", "/v1/projects/p1/staff/templates", R"({"headers":[1]})").status, 400);
  // An empty definition passes the reader; the 404 is the fake's answer, which shows that Update
  // was reached.
  EXPECT_EQ(f.call("PUT", "/v1/staff/templates/x", "{}").status, 404);
  EXPECT_EQ(f.call("DELETE", "/v1/staff/templates/x").status, 404);
  auto empty = f.call("GET", "/v1/projects/p1/staff/templates");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");
}

}  // namespace
}  // namespace morvalix::httpapi::staffapi
