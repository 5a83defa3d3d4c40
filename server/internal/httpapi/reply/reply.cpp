/*
 * Turns the outcome of a handler into an HTTP answer: values and codes are encoded and leave
 * through JSONText, while errors get their status and code from ordered tables of sentinels. Run
 * errors try their own table first and then fall through to the store mapping, which ends in a
 * catch-all 500. The shared mutable state is one atomic pointer to the unavailability test, and
 * until it is set an unavailable database looks like any other unknown store failure. Decode works
 * in the other direction: it checks size, nesting and text before parsing, and leaves the error
 * reply to its caller.
 */
#include "server/internal/httpapi/reply/reply.h"

#include <atomic>
#include <sstream>

#include "common/jsonread/parse.h"
#include "common/jsonread/strict.h"
#include "server/internal/attachments/errors.h"
#include "server/internal/memory/errors.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/runs/approval/errors.h"
#include "server/internal/runs/errors.h"
#include "server/internal/staff/errors.h"
#include "server/internal/store/errors.h"

namespace morvalix::httpapi::reply {

namespace {

// The code is a view and not a copy, so a row must point at text that outlives it; the tables use
// string literals.
struct Row {
  const Sentinel* err;
  int status;
  std::string_view code;
};

// Order matters where one error wraps several sentinels: the earlier row wins.
const Row kRunRows[] = {
    {&runs::approval::ErrValuesInvalid, 400, "action_values_invalid"},
    {&staff::ErrModelInvalid, 400, "model_invalid"},
    {&staff::ErrEffortInvalid, 400, "effort_invalid"},
    {&runs::ErrUpdateRequired, 409, "update_required"},
    {&runs::ErrThreadBusy, 409, "run_busy"},
    {&runs::ErrRunNotActive, 404, "run_not_active"},
    {&runs::ErrThreadArchived, 409, "thread_archived"},
    {&runs::ErrProjectMissing, 409, "project_missing"},
    {&runs::ErrRunnerUnavailable, 503, "runner_unavailable"},
    {&runs::ErrAttachmentInvalid, 400, "invalid_request"},
    {&memory::ErrHistoryInvalid, 400, "invalid_request"},
    {&attachments::ErrTooLarge, 413, "attachment_too_large"},
    {&runs::ErrAttachmentUnsupported, 422, "attachment_unsupported"},
};

// The database's own unavailability is tested between these two tables.
const Row kStoreRowsBeforeUnavailable[] = {
    {&memory::safety::ErrSecret, 400, "memory_secret_detected"},
};

// Rows are tried from the top: an error joining ErrThreadNotFound and ErrThreadKind answers 409
// thread_kind, because that row comes first.
const Row kStoreRows[] = {
    {&store::ErrThreadKind, 409, "thread_kind"},
    {&store::ErrThreadKindChange, 400, "invalid_request"},
    {&store::ErrThreadNotFound, 404, "thread_not_found"},
    {&store::ErrThreadExists, 403, "thread_exists"},
    {&store::ErrProjectNotFound, 404, "project_not_found"},
    {&store::ErrProjectExists, 409, "project_exists"},
    {&store::ErrProjectLocked, 409, "project_locked"},
    {&store::ErrMoveNotAllowed, 409, "move_not_allowed"},
    {&store::ErrAttachmentNotFound, 404, "attachment_not_found"},
    {&store::ErrAttachmentSent, 409, "attachment_sent"},
    {&store::ErrMemoryRefInvalid, 400, "invalid_request"},
    {&store::ErrTemplateNotFound, 404, "template_not_found"},
    {&store::ErrTeamNotFound, 404, "team_not_found"},
    {&store::ErrTemplateLocked, 409, "template_locked"},
    {&store::ErrMemoryNotFound, 404, "memory_not_found"},
};

// Null means no test is installed. It is atomic because request threads may load it while another
// thread stores it.
std::atomic<bool (*)(const Error&)> g_unavailable{nullptr};

}  // namespace

void SetUnavailableTest(bool (*is_unavailable)(const Error&)) { g_unavailable.store(is_unavailable); }

// The header has to be complete before write_header. The text goes out as given, so the caller
// must pass valid JSON.
void JSONText(http::ResponseWriter& w, int status, std::string_view encoded) {
  w.header().set("Content-Type", "application/json");
  w.write_header(status);
  std::string body(encoded);
  body.push_back('\n');
  w.write(body);
}

void JSON(http::ResponseWriter& w, int status, const json::Value& v) { JSONText(w, status, json::encode(v)); }
void JSON(http::ResponseWriter& w, int status, const json::Ordered& v) { JSONText(w, status, json::encode(v)); }

void Code(http::ResponseWriter& w, int status, std::string_view code) {
  json::Writer jw;
  jw.begin_object().member("code", code).end_object();
  JSONText(w, status, jw.str());
}

Mapped MapStoreError(const Error& err) {
  for (const Row& r : kStoreRowsBeforeUnavailable) {
    if (err.is(*r.err)) return {r.status, r.code};
  }
  // Loading the pointer once into a local keeps the null check and the call on the same value,
  // even if SetUnavailableTest runs in between.
  if (auto test = g_unavailable.load(); test && test(err)) return {503, "db_unavailable"};
  for (const Row& r : kStoreRows) {
    if (err.is(*r.err)) return {r.status, r.code};
  }
  return {500, "store_unavailable"};
}

Mapped MapRunError(const Error& err) {
  for (const Row& r : kRunRows) {
    if (err.is(*r.err)) return {r.status, r.code};
  }
  // The store mapping gives an answer for whatever it is handed, so a run error without a row
  // still gets a status and code.
  return MapStoreError(err);
}

void RunError(http::ResponseWriter& w, const Error& err) {
  Mapped m = MapRunError(err);
  Code(w, m.status, m.code);
}

void StoreError(http::ResponseWriter& w, const Error& err) {
  Mapped m = MapStoreError(err);
  Code(w, m.status, m.code);
}

void Done(http::ResponseWriter& w, const morvalix::Result<void>& r) {
  if (!r) {
    StoreError(w, r.error());
    return;
  }
  w.write_header(204);
}

morvalix::Result<json::Value> Decode(http::ResponseWriter& w, const http::Request& r) {
  // A body of exactly 1048576 bytes passes; one byte more fails and asks for the connection to be
  // closed after the answer.
  if (r.body.size() > kMaxBody) {
    w.close_after();
    return fail("http: request body too large");
  }
  // The parse itself keeps its own stack, but copying, comparing and
  // encoding the value recurse once per level.
  if (!jsonread::nesting_within(r.body, kMaxBodyDepth)) return fail("invalid json: exceeded max depth");
  // Text from a body is stored as given: invalid UTF-8, lone surrogates and
  // NUL are refused here, once, rather than by each record's reader.
  if (auto clean = jsonread::check_text(r.body, kMaxBodyDepth); !clean) return fail(clean.error());
  std::istringstream in(r.body);
  json::Value v;
  try {
    // Reads exactly one value; what follows it is left unread.
    in >> v;
  } catch (const json::Value::exception& e) {
    // A body that is empty or only JSON whitespace is told apart from bad syntax and fails as EOF.
    if (r.body.find_first_not_of(" \t\r\n") == std::string::npos) return fail("EOF");
    return fail(std::string("invalid json: ") + e.what());
  }
  return v;
}

}  // namespace morvalix::httpapi::reply
