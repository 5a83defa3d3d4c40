/*
 * Tests the plugin routes from request to answer against a fake service. Each test registers the
 * routes on a fresh mux, sends requests through serve, and checks the recorded status and body.
 * The fake also keeps the calls and some of the inputs that reached it, so the tests can show what
 * was passed on and that refused bodies were not.
 */
#include "server/internal/httpapi/pluginapi/pluginapi.h"

#include <gtest/gtest.h>

#include "tests/support/recording_writer.h"

namespace morvalix::httpapi::pluginapi {
namespace {

using testing::RecordingWriter;

// Records what reached it and answers with the error it was given.
struct FakeService final : Service {
  std::vector<std::string> calls;
  // When set, each method fails with it, after recording the call.
  std::optional<Error> err;
  // Unset until SetContext7 runs, so "never called" differs from "called with false".
  std::optional<bool> context7;
  // The input of the latest Bind or UpdateBinding.
  plugins::BindingInput binding;

  // Records before it looks at err, so failed calls are listed too. The methods returning
  // Result<void> have no value to pass and repeat these steps by hand.
  template <class T>
  Result<T> answer(std::string call, T v) {
    calls.push_back(std::move(call));
    if (err) return fail(*err);
    return v;
  }
  Result<plugins::View> View(const Context&) override { return answer("view", plugins::View{}); }
  Result<std::vector<plugins::Server>> Servers(const Context&, const std::string& p, const std::string& role) override {
    return answer("servers " + p + " " + role, std::vector<plugins::Server>{});
  }
  Result<void> SetContext7(const Context&, bool on) override {
    calls.push_back("context7");
    context7 = on;
    if (err) return fail(*err);
    return {};
  }
  Result<plugins::Account> AddAccount(const Context&, const plugins::AccountInput&) override {
    return answer("add", plugins::Account{.id = "a1", .service = "railway", .name = "Main", .owner = "",
                                          .hint = "", .resources = 0, .broken = false});
  }
  Result<plugins::Account> UpdateAccount(const Context&, const std::string&, const plugins::AccountInput&) override {
    return answer("update", plugins::Account{});
  }
  Result<void> RemoveAccount(const Context&, const std::string&) override {
    calls.push_back("remove");
    if (err) return fail(*err);
    return {};
  }
  Result<std::vector<plugins::catalog::Resource>> Resources(const Context&, const std::string&) override {
    return answer("resources", std::vector<plugins::catalog::Resource>{});
  }
  Result<plugins::Binding> Bind(const Context&, const plugins::BindingInput& in) override {
    binding = in;
    return answer("bind", plugins::Binding{});
  }
  Result<plugins::Binding> UpdateBinding(const Context&, const std::string&, const plugins::BindingInput& in) override {
    binding = in;
    return answer("update binding", plugins::Binding{});
  }
  Result<void> Unbind(const Context&, const std::string&) override {
    calls.push_back("unbind");
    if (err) return fail(*err);
    return {};
  }
};

// Goes through the mux and not straight to a handler, so method, path and query matching are
// tested as well.
RecordingWriter serve(http::Mux& mux, const std::string& method, const std::string& target, std::string body) {
  RecordingWriter w;
  auto r = testing::make_request(method, target, std::move(body));
  mux.serve(w, r);
  return w;
}

// The wrapped ErrInvalid shows that Map sees through wrapping, and the plain "disk" error, which
// matches no row, shows the fall back to the store mapping.
TEST(PluginRoutes, ErrorsMapInOrder) {
  struct Case {
    Error err;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {Error(plugins::ErrInvalid).wrap("x"), 400, "invalid_request"},
      {Error(store::pluginstore::ErrNotFound), 404, "plugin_not_found"},
      {Error(store::pluginstore::ErrConflict), 409, "plugin_binding_exists"},
      {Error(plugins::catalog::ErrUnauthorized), 422, "plugin_token_rejected"},
      {Error(plugins::catalog::ErrUnavailable), 502, "plugin_service_unavailable"},
      {Error(plugins::ErrSecret), 500, "plugin_secret_unavailable"},
      {Error("disk"), 500, "store_unavailable"},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeService>();
    fake->err = c.err;
    http::Mux mux;
    Routes(mux, fake);
    // The body only has to decode, since the fake fails on err whatever the input; the missing
    // name and token are read as empty.
    auto w = serve(mux, "POST", "/v1/plugins/accounts", R"({"service":"railway"})");
    EXPECT_EQ(w.status, c.status) << c.code;
    EXPECT_EQ(w.body, "{\"code\":\"" + c.code + "\"}\n");
  }
}

TEST(PluginRoutes, BodiesThatDoNotDecodeNeverReachTheService) {
  auto fake = std::make_shared<FakeService>();
  http::Mux mux;
  Routes(mux, fake);
  // Covers an empty body, JSON that is not an object, and members of the wrong type for both text
  // and flag.
  const std::pair<std::string, std::string> bad[] = {
      {"/v1/plugins/context7", ""},
      {"/v1/plugins/context7", "[]"},
      {"/v1/plugins/context7", R"({"on":"yes"})"},
      {"/v1/plugins/accounts", R"({"token":5})"},
      {"/v1/plugins/bindings", R"({"write":"true"})"},
  };
  for (const auto& [target, body] : bad) {
    // The context7 route is registered for PUT, the other two targets for POST.
    const std::string method = target.ends_with("context7") ? "PUT" : "POST";
    auto w = serve(mux, method, target, body);
    EXPECT_EQ(w.status, 400) << target << " " << body;
    EXPECT_EQ(w.body, "{\"code\":\"invalid_request\"}\n");
  }
  // Checked once after the loop, because the same fake served all the bad requests.
  EXPECT_TRUE(fake->calls.empty());

  auto off = serve(mux, "PUT", "/v1/plugins/context7", "{}");
  EXPECT_EQ(off.status, 204);
  EXPECT_EQ(off.body, "");
  // An unset optional does not equal false, so this also proves that the call was made.
  EXPECT_EQ(fake->context7, false) << "a missing member switches it off";

  // The unknown member "extra" does no harm, and the missing "write" arrives unset, not as false.
  auto bound = serve(mux, "POST", "/v1/plugins/bindings", R"({"project_id":"p","account_id":"a","extra":1})");
  EXPECT_EQ(bound.status, 201);
  EXPECT_EQ(fake->binding.Write, std::nullopt);
  auto servers = serve(mux, "GET", "/v1/projects/p1/plugins/servers?role=reviewer", "");
  EXPECT_EQ(servers.status, 200);
  EXPECT_EQ(servers.body, "[]\n");
  // Shows that the project from the path and the role from the query arrive in that order.
  EXPECT_EQ(fake->calls.back(), "servers p1 reviewer");
}

}  // namespace
}  // namespace morvalix::httpapi::pluginapi
