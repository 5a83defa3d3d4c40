// The thread routes over the thread store, and the attachment routes over
// the attachment service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/fs/fs.h"
#include "common/json/json.h"
#include "common/jsonread/parse.h"
#include "common/jsonread/strict.h"
#include "common/text/text.h"
#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/httpapi/threadapi/body.h"
#include "server/internal/httpapi/threadapi/routes.h"
#include "server/internal/httpapi/threadapi/upload.h"
#include "server/internal/runs/errors.h"

namespace morvalix::httpapi::threadapi {

namespace {

// Thread ids name a folder of attachments and travel in paths and events.
constexpr std::size_t kMaxThreadID = 128;

void invalid(http::ResponseWriter& w) { reply::Code(w, 400, "invalid_request"); }

bool busy(const Deps& d, const std::string& thread_id) { return d.Runs.ThreadBusy && d.Runs.ThreadBusy(thread_id); }

void refuse_busy(http::ResponseWriter& w) { reply::RunError(w, runs::ErrThreadBusy); }

// Marks that reorder how text is shown (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069): an id holding one could look like another.
bool bidi_control(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// A thread id a client may create: one plain path element of printable
// UTF-8, so it can never name another folder, never reads as a command-line
// option (no leading "-") and shows as what it is.
bool valid_thread_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxThreadID || id == "." || id == ".." || id.front() == '-') return false;
  for (std::size_t i = 0; i < id.size();) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
      ++i;
      continue;
    }
    const text::Rune r = text::decode_rune(id, i);
    if (!r.valid || (r.cp >= 0x80 && r.cp < 0xA0) || bidi_control(r.cp)) return false;
    i += static_cast<std::size_t>(r.len);
  }
  return true;
}

bool valid_access(std::string_view a) { return a.empty() || a == "ask" || a == "auto" || a == "full"; }

// The thread as stored now, with 200.
void answer_thread(http::ResponseWriter& w, const Context& ctx, Threads& threads, const std::string& id) {
  reply::Result(w, 200, threads.Thread(ctx, id));
}

void serve_list(http::ResponseWriter& w, const http::Request& r, const Deps& d) {
  auto list = d.Threads->List(request_context(r));
  if (!list) return reply::StoreError(w, list.error());
  json::Writer jw;
  jw.begin_object().key("threads").begin_array();
  for (const auto& t : *list) write_json(jw, t);
  jw.end_array().end_object();
  reply::JSONText(w, 200, jw.str());
}

// PUT: creates the thread in a project, or changes its provider, model,
// effort and access. The project and kind of an existing thread stay.
void serve_put(http::ResponseWriter& w, const http::Request& r, const Deps& d) {
  const std::string id = r.path_value("id");
  auto body = reply::Decode(w, r);
  if (!body) return invalid(w);
  Fields f(*body);
  store::Thread t;
  t.id = id;
  t.project_id = f.text("project_id");
  t.provider = f.text("provider");
  t.model = f.text("model");
  t.effort = f.text("effort");
  t.access = f.text("access");
  t.kind = f.text("kind");
  const std::string title = f.text("title");
  if (!f.ok() || !valid_thread_id(id) || !valid_access(t.access)) return invalid(w);
  if (busy(d, id)) return refuse_busy(w);
  const Context ctx = request_context(r);
  if (auto put = d.Threads->PutThread(ctx, t); !put) return reply::StoreError(w, put.error());
  if (!title.empty()) {
    if (auto named = d.Threads->RenameThread(ctx, id, title); !named) return reply::StoreError(w, named.error());
  }
  answer_thread(w, ctx, *d.Threads, id);
}

// PATCH: each member present changes one thing; absent members stay, and
// null is refused because no member here can be cleared.
void serve_patch(http::ResponseWriter& w, const http::Request& r, const Deps& d) {
  const std::string id = r.path_value("id");
  auto body = reply::Decode(w, r);
  if (!body) return invalid(w);
  Fields f(*body);
  const auto title = f.patch_text("title");
  const auto archived = f.patch_bool("archived");
  const auto project_id = f.patch_text("project_id");
  const auto provider = f.patch_text("provider");
  const auto model = f.patch_text("model");
  const auto effort = f.patch_text("effort");
  const auto access = f.patch_text("access");
  const bool selection = provider || model || effort || access;
  if (!f.ok() || (!title && !archived && !project_id && !selection)) return invalid(w);
  if ((provider && provider->empty()) || (access && (access->empty() || !valid_access(*access))) ||
      (project_id && project_id->empty())) {
    return invalid(w);
  }
  // A running thread keeps its selection and stays listed until its run ends;
  // its title may change at any time.
  if ((selection || archived.value_or(false)) && busy(d, id)) return refuse_busy(w);
  const Context ctx = request_context(r);
  std::optional<store::Thread> cur;
  if (project_id || selection) {
    auto got = d.Threads->Thread(ctx, id);
    if (!got) return reply::StoreError(w, got.error());
    cur = std::move(*got);
  }
  // A client that sends the thread's own project back asks for no move.
  if (project_id && *project_id != cur->project_id) {
    if (auto moved = d.Runs.Move(ctx, id, *project_id); !moved) return reply::RunError(w, moved.error());
  }
  if (selection) {
    store::Thread t;
    t.id = id;
    t.kind = cur->kind;
    t.provider = provider.value_or(cur->provider);
    t.model = model.value_or(cur->model);
    t.effort = effort.value_or(cur->effort);
    t.access = access.value_or(cur->access);
    if (auto put = d.Threads->PutThread(ctx, t); !put) return reply::StoreError(w, put.error());
  }
  if (title) {
    if (auto named = d.Threads->RenameThread(ctx, id, *title); !named) return reply::StoreError(w, named.error());
  }
  if (archived) {
    if (auto set = d.Threads->SetArchived(ctx, id, *archived); !set) return reply::StoreError(w, set.error());
  }
  answer_thread(w, ctx, *d.Threads, id);
}

// The body is the queue itself: one JSON value, stored in its compact form.
void serve_queue(http::ResponseWriter& w, const http::Request& r, const Deps& d) {
  if (r.body.size() > reply::kMaxBody) {
    w.close_after();
    return invalid(w);
  }
  if (!jsonread::check_text(r.body)) return invalid(w);
  auto queue = jsonread::compact(r.body);
  if (!queue) return invalid(w);
  reply::Done(w, d.Threads->PutQueue(request_context(r), r.path_value("id"), store::RawJSON{*queue}));
}

void serve_archive(http::ResponseWriter& w, const http::Request& r, const Deps& d, bool archived) {
  const std::string id = r.path_value("id");
  if (archived && busy(d, id)) return refuse_busy(w);
  reply::Done(w, d.Threads->SetArchived(request_context(r), id, archived));
}

void serve_seen(http::ResponseWriter& w, const http::Request& r, const Deps& d) {
  auto body = reply::Decode(w, r);
  if (!body) return invalid(w);
  Fields f(*body);
  const std::int64_t cursor = f.integer("cursor");
  if (!f.ok() || cursor < 0) return invalid(w);
  reply::Done(w, d.Threads->MarkSeen(request_context(r), r.path_value("id"), cursor));
}

// ---- attachments ----

void upload_error(http::ResponseWriter& w, const Error& err) {
  if (err.is(attachments::ErrTooLarge)) return reply::Code(w, 413, "attachment_too_large");
  if (err.is(attachments::ErrUnsupported)) return reply::Code(w, 415, "attachment_type_unsupported");
  reply::StoreError(w, err);
}

void serve_upload(http::ResponseWriter& w, const http::Request& r, const Deps& d) {
  if (r.body.size() > kMaxUpload) {
    w.close_after();
    return reply::Code(w, 413, "attachment_too_large");
  }
  const std::string content_type = r.headers.get("Content-Type").value_or("");
  attachments::Upload up;
  up.thread_id = r.path_value("id");
  if (media_type(content_type) == "multipart/form-data") {
    auto file = read_multipart(content_type, r.body);
    if (!file) return invalid(w);
    up.name = std::move(file->name);
    up.mime = std::move(file->mime);
    up.data = std::move(file->data);
  } else {
    up.name = r.query("name");
    up.mime = content_type;
    up.data = r.body;
  }
  if (up.name.empty() || up.name.size() > kMaxFileName) return invalid(w);
  auto ref = d.Files->Upload(request_context(r), up);
  if (!ref) return upload_error(w, ref.error());
  reply::JSON(w, 201, *ref);
}

// The stored file, read whole. The record's path was written by the
// attachment service; the last element is still opened without following a
// link, and only a regular file no larger than its kind allows is served.
Result<std::string> read_attachment(const attachments::Attachment& a) {
  fs::Fd fd(::open(a.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return fail(errno_error("open attachment", errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_error("stat attachment", errno));
  const std::int64_t limit = attachments::limit(a.kind);
  if (!S_ISREG(st.st_mode) || st.st_size > limit) return fail(Error("attachment file unusable"));
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error("read attachment", errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

void serve_attachment(http::ResponseWriter& w, const http::Request& r, const Deps& d) {
  auto rec = d.Files->Get(request_context(r), r.path_value("id"));
  if (!rec) return reply::StoreError(w, rec.error());
  auto data = read_attachment(*rec);
  // A record whose file is gone is as good as no record.
  if (!data) return reply::StoreError(w, store::ErrAttachmentNotFound);
  w.header().set("Content-Type", rec->mime);
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Cache-Control", "private, no-cache");
  // A text file may declare itself HTML or script; opened from this origin it
  // must not run.
  if (rec->kind == attachments::kKindText) w.header().set("Content-Security-Policy", "sandbox; default-src 'none'");
  w.write_header(200);
  w.write(*data);
}

}  // namespace

void thread_routes(http::Mux& mux, const DepsPtr& deps) {
  mux.handle("GET /v1/threads", [deps](http::ResponseWriter& w, http::Request& r) { serve_list(w, r, *deps); });
  mux.handle("GET /v1/threads/{id}", [deps](http::ResponseWriter& w, http::Request& r) {
    answer_thread(w, request_context(r), *deps->Threads, r.path_value("id"));
  });
  mux.handle("PUT /v1/threads/{id}", [deps](http::ResponseWriter& w, http::Request& r) { serve_put(w, r, *deps); });
  mux.handle("PATCH /v1/threads/{id}",
             [deps](http::ResponseWriter& w, http::Request& r) { serve_patch(w, r, *deps); });
  mux.handle("PUT /v1/threads/{id}/queue",
             [deps](http::ResponseWriter& w, http::Request& r) { serve_queue(w, r, *deps); });
  mux.handle("POST /v1/threads/{id}/archive",
             [deps](http::ResponseWriter& w, http::Request& r) { serve_archive(w, r, *deps, true); });
  mux.handle("POST /v1/threads/{id}/unarchive",
             [deps](http::ResponseWriter& w, http::Request& r) { serve_archive(w, r, *deps, false); });
  mux.handle("PUT /v1/threads/{id}/seen",
             [deps](http::ResponseWriter& w, http::Request& r) { serve_seen(w, r, *deps); });
}

void attachment_routes(http::Mux& mux, const DepsPtr& deps) {
  // Uploads are the one route whose bodies pass the JSON limit.
  mux.handle(
      "POST /v1/threads/{id}/attachments",
      [deps](http::ResponseWriter& w, http::Request& r) { serve_upload(w, r, *deps); }, http::max_body(kMaxUpload));
  mux.handle("GET /v1/attachments/{id}",
             [deps](http::ResponseWriter& w, http::Request& r) { serve_attachment(w, r, *deps); });
}

}  // namespace morvalix::httpapi::threadapi
