/*
 * Serves the routes of the Agent builder. Each handler takes the ids from the path, decodes a body
 * where there is one, calls the shared Builder and lets result write either the value or the
 * error. The read_body overloads are found by decode through the type of the body, so they must
 * stay in the same namespace as those types.
 */
#include "server/internal/httpapi/staffapi/builder.h"

#include "server/internal/httpapi/staffapi/reply.h"

namespace morvalix::httpapi::staffapi {

namespace {

struct MessageBody {
  staff::message::Message m;
};

Result<void> read_body(const json::Ordered& v, MessageBody& body) {
  auto m = staff::message::Read(v);
  if (!m) return fail(m.error());
  body.m = std::move(*m);
  return {};
}

struct DraftBody {
  staff::AgentInput in;
};

Result<void> read_body(const json::Ordered& v, DraftBody& body) {
  auto in = staff::ReadAgentInput(v);
  if (!in) return fail(in.error());
  body.in = std::move(*in);
  return {};
}

Context request_context(const http::Request& r) { return Context().with_stop(r.stop); }

}  // namespace

void BuilderRoutes(http::Mux& mux, std::shared_ptr<Builder> builder) {
  using W = http::ResponseWriter;
  mux.handle("GET /v1/projects/{project}/staff/builder", [builder](W& w, http::Request& r) {
    result(w, 200, builder->Open(request_context(r), r.path_value("project")));
  });
  mux.handle("POST /v1/projects/{project}/staff/builder", [builder](W& w, http::Request& r) {
    MessageBody body;
    // On false the 400 is already written, so the handler must not answer again.
    if (!decode(w, r, body)) return;
    result(w, 202, builder->Send(request_context(r), r.path_value("project"), body.m));
  });
  mux.handle("POST /v1/projects/{project}/staff/builder/drafts/{call}", [builder](W& w, http::Request& r) {
    DraftBody body;
    if (!decode(w, r, body)) return;
    // The call segment is the card's id, passed on as card_id.
    result(w, 201,
           builder->CreateFromDraft(request_context(r), r.path_value("project"), r.path_value("call"),
                                    std::move(body.in)));
  });
}

}  // namespace morvalix::httpapi::staffapi
