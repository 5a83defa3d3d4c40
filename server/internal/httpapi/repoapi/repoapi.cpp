/*
 * Registers the routes that show a project's files and git state and that run git actions on it. A
 * handler first resolves the project's folder, which writes the refusal itself when there is none,
 * then calls the repo functions and turns their result or error into a reply. The five actions
 * share one handler builder, which checks the body where one is used, runs the action, invalidates
 * the facts about the folder and answers with the fresh status. The handlers share one constant
 * copy of Deps.
 */
#include "server/internal/httpapi/repoapi/repoapi.h"

#include <charconv>

#include "common/json/json.h"
#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/repo/repo.h"

namespace morvalix::httpapi::repoapi {
namespace {

using DepsPtr = std::shared_ptr<const Deps>;

// The project's folder; otherwise the refusal is written and nothing returned.
std::optional<std::string> folder(http::ResponseWriter& w, const http::Request& r, const Deps& d) {
  return projectfolder::Find(w, r, *d.Projects, reply::StoreError);
}

// Also the last step of a successful action, so the client gets the new state without asking
// again. A failed read is reported as 409 not_git_repo.
void reply_status(http::ResponseWriter& w, const http::Request& r, const std::string& dir) {
  auto s = repo::ReadStatus(r.stop, dir);
  if (!s) return reply::Code(w, 409, "not_git_repo");
  reply::JSON(w, 200, *s);
}

template <class T>
void read_reply(http::ResponseWriter& w, const Result<T>& res) {
  // Only a bad path is told apart; whatever else went wrong answers 409 not_git_repo.
  if (!res) return reply::Code(w, res.error().is(repo::ErrPath) ? 400 : 409,
                               res.error().is(repo::ErrPath) ? "path_invalid" : "not_git_repo");
  reply::JSON(w, 200, *res);
}

// Used where a file is read or opened rather than git: an error that is not about the path is a
// 500 here, not a 409.
void path_error(http::ResponseWriter& w, const Error& err) {
  if (err.is(repo::ErrPath)) return reply::Code(w, 400, "path_invalid");
  reply::Code(w, 500, "file_unreadable");
}

// A bad value is not refused but read as 0, the start of the log: "", "-3" and "12x" all give 0,
// while "12" gives 12.
std::int64_t skip_of(const std::string& raw) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (raw.empty() || ec != std::errc() || end != raw.data() + raw.size() || v < 0) return 0;
  return v;
}

// The members of an action's body: a JSON object (or null) whose known
// members have their types; others are ignored.
struct Body {
  std::vector<std::string> paths;
  bool all = false;
  std::string message;
};

// On failure the 400 has already been written, so the caller must just return. This covers bodies
// Decode refuses as well as members of the wrong type.
std::optional<Body> decode(http::ResponseWriter& w, const http::Request& r) {
  auto v = reply::Decode(w, r);
  Body b;
  auto bad = [&]() -> std::optional<Body> {
    reply::Code(w, 400, "invalid_request");
    return std::nullopt;
  };
  if (!v || !(v->is_object() || v->is_null())) return bad();
  // A literal null stands for an empty object, giving no paths, all set to false and an empty
  // message.
  if (v->is_null()) return b;
  if (auto it = v->find("paths"); it != v->end() && !it->is_null()) {
    if (!it->is_array()) return bad();
    for (const auto& p : *it) {
      // One element that is not a string refuses the whole body; the paths collected so far are
      // thrown away with it.
      if (!p.is_string()) return bad();
      b.paths.push_back(p.get<std::string>());
    }
  }
  if (auto it = v->find("all"); it != v->end() && !it->is_null()) {
    if (!it->is_boolean()) return bad();
    b.all = it->get<bool>();
  }
  if (auto it = v->find("message"); it != v->end() && !it->is_null()) {
    if (!it->is_string()) return bad();
    b.message = it->get<std::string>();
  }
  return b;
}

enum class Action { stage, unstage, commit, pull, push };

Result<void> perform(Action a, std::stop_token stop, const std::string& dir, const Body& b) {
  switch (a) {
    case Action::stage:
      return repo::Stage(stop, dir, b.paths, b.all);
    case Action::unstage:
      return repo::Unstage(stop, dir, b.paths, b.all);
    case Action::commit:
      return repo::CommitStaged(stop, dir, b.message);
    case Action::pull:
      return repo::Pull(stop, dir);
    case Action::push:
      return repo::Push(stop, dir);
  }
  // Reached only by a value outside the enumerators, since each of the five cases returns.
  return {};
}

// The handler captures the shared pointer by value, so Deps stays alive as long as the handler
// does.
http::Handler action(const DepsPtr& d, Action a) {
  return [d, a](http::ResponseWriter& w, http::Request& r) {
    // Stays at its defaults for pull and push, which never look at it.
    Body body;
    // The body is checked before the project: a broken request is the
    // caller's fault whatever it names.
    if (a == Action::stage || a == Action::unstage || a == Action::commit) {
      auto got = decode(w, r);
      if (!got) return;
      body = std::move(*got);
    }
    auto dir = folder(w, r, *d);
    if (!dir) return;
    // Pulling rewrites files a running agent may be working on.
    if (a == Action::pull && d->ProjectBusy && d->ProjectBusy(r.path_value("id"))) {
      return reply::Code(w, 409, "run_busy");
    }
    auto done = perform(a, r.stop, *dir, body);
    // Runs before the result is looked at, because an action that failed may still have changed
    // something in the folder.
    if (d->InvalidateFacts) d->InvalidateFacts(*dir);
    if (!done) {
      if (done.error().is(repo::ErrPath)) return reply::Code(w, 400, "path_invalid");
      if (done.error().is(repo::ErrEmptyMessage)) return reply::Code(w, 400, "commit_message_empty");
      // Other failures carry the error's own message as detail next to the code, which reply::Code
      // has no room for.
      json::Writer jw;
      jw.begin_object().member("code", "git_failed").member("detail", done.error().message()).end_object();
      return reply::JSONText(w, 409, jw.str());
    }
    reply_status(w, r, *dir);
  };
}

}  // namespace

void Routes(http::Mux& mux, Deps deps) {
  // Moved into one shared constant object, so the handlers need no copies and cannot change it
  // under each other.
  auto d = std::make_shared<const Deps>(std::move(deps));
  mux.handle("GET /v1/projects/{id}/files", [d](http::ResponseWriter& w, http::Request& r) {
    auto dir = folder(w, r, *d);
    if (!dir) return;
    reply::JSON(w, 200, repo::Files(r.stop, *dir));
  });
  mux.handle("GET /v1/projects/{id}/file", [d](http::ResponseWriter& w, http::Request& r) {
    auto dir = folder(w, r, *d);
    if (!dir) return;
    auto f = repo::Read(*dir, r.query("path"));
    if (!f) return path_error(w, f.error());
    reply::JSON(w, 200, *f);
  });
  mux.handle("GET /v1/projects/{id}/raw", [d](http::ResponseWriter& w, http::Request& r) {
    auto dir = folder(w, r, *d);
    if (!dir) return;
    const std::string path = r.query("path");
    auto opened = repo::Open(*dir, path);
    if (!opened) return path_error(w, opened.error());
    // The file is shown in the user's browser: it may run nothing there and
    // is never taken for another type than the one it is sent as.
    w.header().set("Content-Security-Policy", "sandbox");
    // These headers must be in place before ServeFile, which sends the header itself.
    w.header().set("X-Content-Type-Options", "nosniff");
    const struct stat& st = opened->info;
    // ServeFile only borrows the descriptor; opened holds it and stays in scope until the call is
    // over. The time is passed in nanoseconds: 2 s and 5 ns become 2000000005.
    ServeFile(w, r, path, opened->fd.get(), st.st_size,
              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  });
  mux.handle("GET /v1/projects/{id}/git/status", [d](http::ResponseWriter& w, http::Request& r) {
    auto dir = folder(w, r, *d);
    if (!dir) return;
    reply_status(w, r, *dir);
  });
  mux.handle("GET /v1/projects/{id}/git/diff", [d](http::ResponseWriter& w, http::Request& r) {
    auto dir = folder(w, r, *d);
    if (!dir) return;
    // Only the exact text "1" asks for the staged diff; "true" or a missing parameter means false.
    repo::DiffQuery q{r.query("path"), r.query("staged") == "1", r.query("commit")};
    read_reply(w, repo::Diff(r.stop, *dir, q));
  });
  mux.handle("GET /v1/projects/{id}/git/log", [d](http::ResponseWriter& w, http::Request& r) {
    auto dir = folder(w, r, *d);
    if (!dir) return;
    auto log = repo::Log(r.stop, *dir, skip_of(r.query("skip")));
    if (!log) return reply::Code(w, 409, "not_git_repo");
    json::Writer jw;
    // The array is opened before the loop, so a log without commits still answers {"commits":[]}.
    jw.begin_object().key("commits").begin_array();
    for (const repo::Commit& c : *log) write_json(jw, c);
    jw.end_array().end_object();
    reply::JSONText(w, 200, jw.str());
  });
  mux.handle("GET /v1/projects/{id}/git/commits/{sha}", [d](http::ResponseWriter& w, http::Request& r) {
    auto dir = folder(w, r, *d);
    if (!dir) return;
    read_reply(w, repo::Detail(r.stop, *dir, r.path_value("sha")));
  });
  mux.handle("POST /v1/projects/{id}/git/stage", action(d, Action::stage));
  mux.handle("POST /v1/projects/{id}/git/unstage", action(d, Action::unstage));
  mux.handle("POST /v1/projects/{id}/git/commit", action(d, Action::commit));
  // Pull and push decode no body, unlike the three actions above, so their routes are registered
  // with max_body(0).
  mux.handle("POST /v1/projects/{id}/git/pull", action(d, Action::pull), http::max_body(0));
  mux.handle("POST /v1/projects/{id}/git/push", action(d, Action::push), http::max_body(0));
}

}  // namespace morvalix::httpapi::repoapi
