/*
 * Registers the HTTP routes for API templates and turns what the service returns into replies. A
 * handler that takes a body decodes it into a small struct first, and a body that does not decode
 * ends the request before the service is called. Service errors go to the shared staff replies,
 * except those of a test run, which are looked up in a table of their own before falling back. The
 * handlers hold the service by shared pointer, so the registered routes keep it alive.
 */
#include "server/internal/httpapi/staffapi/templates.h"

#include <utility>

#include "common/jsonread/reader.h"
#include "server/internal/httpapi/staffapi/reply.h"

namespace morvalix::httpapi::staffapi {

namespace {

namespace api = staff::apitemplate;

struct TemplateBody {
  api::Input in;
};

Result<void> read_body(const json::Ordered& v, TemplateBody& body) {
  auto in = api::ReadInput(v);
  if (!in) return fail(in.error());
  body.in = std::move(*in);
  return {};
}

// {"params": object of any values}; missing means none.
struct TestBody {
  json::Ordered params = json::Ordered::object();
};

Result<void> read_body(const json::Ordered& v, TestBody& body) {
  jsonread::ObjectReader r(v, "template test", jsonread::Unknown::ignore);
  // A null params counts as missing, so the service still gets an empty object; a string or an
  // array is refused here.
  if (const json::Ordered* p = r.find("params"); p && !p->is_null()) {
    if (!p->is_object()) return fail(Error("template test: params: want object"));
    body.params = *p;
  }
  return r.finish();
}

struct TestRow {
  const Sentinel* err;
  int status;
  std::string_view code;
};

// A test's own failures, before the staff table: the user fixes the
// parameters or the template, sets the secret again, or looks at the API.
const TestRow kTestRows[] = {
    {&api::ErrInvalid, 400, "invalid_request"},
    {&api::ErrParamUnknown, 400, "invalid_request"},
    {&api::ErrParamMissing, 400, "invalid_request"},
    {&api::ErrParamType, 400, "invalid_request"},
    {&api::ErrSecretMissing, 500, "staff_secret_unavailable"},
    {&api::ErrUnreachable, 502, "api_unreachable"},
};

// Matching is by sentinel, and the first row that fits answers with the row's fixed code, not the
// error's own message. An error outside the table, such as a template that is not found, goes on
// to the staff replies and becomes a 404.
void failTest(http::ResponseWriter& w, const Error& err) {
  for (const TestRow& row : kTestRows) {
    if (err.is(*row.err)) return reply::Code(w, row.status, row.code);
  }
  fail(w, err);
}

Context request_context(const http::Request& r) { return Context().with_stop(r.stop); }

}  // namespace

void TemplateRoutes(http::Mux& mux, std::shared_ptr<Templates> service) {
  using W = http::ResponseWriter;
  mux.handle("GET /v1/projects/{project}/staff/templates", [service](W& w, http::Request& r) {
    list(w, service->List(request_context(r), r.path_value("project")));
  });
  mux.handle("POST /v1/projects/{project}/staff/templates", [service](W& w, http::Request& r) {
    TemplateBody body;
    if (!decode(w, r, body)) return;
    result(w, 201, service->Create(request_context(r), r.path_value("project"), std::move(body.in)));
  });
  mux.handle("PUT /v1/staff/templates/{id}", [service](W& w, http::Request& r) {
    TemplateBody body;
    if (!decode(w, r, body)) return;
    result(w, 200, service->Update(request_context(r), r.path_value("id"), std::move(body.in)));
  });
  mux.handle("DELETE /v1/staff/templates/{id}", [service](W& w, http::Request& r) {
    done(w, service->Delete(request_context(r), r.path_value("id")));
  });
  mux.handle("POST /v1/staff/templates/{id}/test", [service](W& w, http::Request& r) {
    TestBody body;
    if (!decode(w, r, body)) return;
    auto answer = service->Test(request_context(r), r.path_value("id"), body.params);
    if (!answer) return failTest(w, answer.error());
    // The tested API's own status travels inside the body: a 302 from it is still a 200 here.
    reply::JSON(w, 200, *answer);
  });
}

}  // namespace morvalix::httpapi::staffapi
