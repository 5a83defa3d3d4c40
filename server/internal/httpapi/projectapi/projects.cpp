/*
 * Answers the project and branch requests: a handler decodes its input, asks the project store or
 * the folder helpers, and writes either a refusal or a reply. The handlers share one const Deps,
 * which Routes puts behind a shared pointer and the route lambdas copy. A view is JSON text that
 * View joins from a stored record and its folder's facts, so a handler that changes a folder or
 * its record drops the cached facts before it answers with a view. The helpers that return an
 * optional have already written the refusal when it is empty, and their callers just return.
 */
#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log/log.h"
#include "server/internal/httpapi/projectapi/body.h"
#include "server/internal/httpapi/projectapi/projectapi.h"
#include "server/internal/httpapi/projectapi/routes.h"
#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/projects/projects.h"

namespace morvalix::httpapi::projectapi {

using namespace detail;

namespace {

// A list view reads every folder at once, but never on more threads than this.
constexpr std::size_t kViewWorkers = 16;

// Makes the next view of this folder read it again. Without a cache or with an empty path there is
// nothing to drop, so callers need not test for either.
void invalidate(const DepsPtr& d, const std::string& path) {
  if (d->Facts && !path.empty()) d->Facts->Invalidate(path);
}

// The facts come from the cache, so a caller that changed the folder must call invalidate first or
// the client is shown the old state.
void answer_view(http::ResponseWriter& w, int status, const DepsPtr& d, const http::Request& r,
                 const store::Project& p) {
  reply::JSONText(w, status, View(r.stop, d->Facts.get(), p));
}

// The inspected folder when it can hold a project; otherwise the refusal is
// written and nothing is returned.
std::optional<projects::Inspection> usable_folder(http::ResponseWriter& w, std::stop_token stop,
                                                  const std::string& path) {
  // An inspection that fails is answered as a bad request (400); a path that was inspected but
  // cannot hold a project is a 422.
  auto in = projects::Inspect(stop, path);
  if (!in) {
    reply::Code(w, 400, "invalid_request");
    return std::nullopt;
  }
  if (!in->exists) {
    reply::Code(w, 422, "folder_not_found");
    return std::nullopt;
  }
  // Tested after exists, because an absent folder is not readable either and would get the wrong
  // code here.
  if (!in->readable) {
    reply::Code(w, 422, "folder_unreadable");
    return std::nullopt;
  }
  return std::move(*in);
}

// The live folder project with that id, for the routes that work in its
// folder; otherwise the refusal is written and nothing is returned.
std::optional<store::Project> folder_of(http::ResponseWriter& w, const Context& ctx, const DepsPtr& d,
                                        const std::string& id) {
  // Walks the store's list, so an id that is not listed ends in the 404 below. The drafts project
  // ends there too, since it is skipped even when its id matches.
  auto list = d->Projects->Projects(ctx);
  if (!list) {
    reply::StoreError(w, list.error());
    return std::nullopt;
  }
  for (auto& p : *list) {
    if (p.kind == "drafts" || p.id != id) continue;
    // The record exists and only its folder is gone, hence 409 and not 404: a patch with a new
    // path can bring the project back into use.
    if (projects::Missing(p.path)) {
      reply::Code(w, 409, "project_missing");
      return std::nullopt;
    }
    return std::move(p);
  }
  reply::Code(w, 404, "project_not_found");
  return std::nullopt;
}

void list_projects(http::ResponseWriter& w, http::Request& r, const DepsPtr& d) {
  auto list = d->Projects->Projects(request_context(r));
  if (!list) {
    reply::StoreError(w, list.error());
    return;
  }
  json::Writer jw;
  jw.begin_object().key("projects").begin_array();
  // Each view is already finished JSON text, so it goes in raw; written as a value it would become
  // a quoted string.
  for (const auto& v : Views(r.stop, d->Facts.get(), *list)) jw.raw(v);
  jw.end_array().end_object();
  reply::JSONText(w, 200, jw.str());
}

void get_project(http::ResponseWriter& w, http::Request& r, const DepsPtr& d) {
  auto p = d->Projects->Project(request_context(r), r.path_value("id"));
  if (!p) {
    reply::StoreError(w, p.error());
    return;
  }
  answer_view(w, 200, d, r, *p);
}

// Adds a folder as a project. Body and folder are checked before the store is called, so a refused
// request stores nothing. The path stored is the one the inspection returned, not the one typed,
// so a folder reached through a link is recognised as one the store already has.
void create_project(http::ResponseWriter& w, http::Request& r, const DepsPtr& d) {
  auto raw = reply::Decode(w, r);
  std::optional<json::Value> body;
  if (raw) body = object_body(*raw);
  std::string path, name;
  store::Project p;
  // The body is tested first because the later terms dereference it. An absent path leaves the
  // string empty, so the last term refuses both a missing and an empty path.
  if (!body || !text_member(*body, "path", path) || !text_member(*body, "name", name) ||
      !int_member(*body, "hue", p.hue) || !text_member(*body, "provider", p.provider) ||
      !text_member(*body, "model", p.model) || !text_member(*body, "effort", p.effort) || path.empty()) {
    reply::Code(w, 400, "invalid_request");
    return;
  }
  auto folder = usable_folder(w, r.stop, path);
  if (!folder) return;
  // "  Named  " is stored as "Named"; "   " trims to nothing and takes the inspected folder's name
  // instead.
  p.name = trim(name);
  if (p.name.empty()) p.name = folder->name;
  p.path = folder->path;
  auto created = d->Projects->CreateProject(request_context(r), p);
  if (!created) {
    reply::StoreError(w, created.error());
    return;
  }
  // The cache goes by path and may still hold facts from an earlier project in the same folder.
  invalidate(d, created->path);
  answer_view(w, 201, d, r, *created);
}

// Describes a path without adding it. An absent or unreadable folder is a normal 200 reply with
// its flags here, while create_project answers 422 for it.
void inspect_folder(http::ResponseWriter& w, http::Request& r, const DepsPtr& d) {
  auto raw = reply::Decode(w, r);
  std::optional<json::Value> body;
  if (raw) body = object_body(*raw);
  std::string path;
  if (!body || !text_member(*body, "path", path) || path.empty()) {
    reply::Code(w, 400, "invalid_request");
    return;
  }
  auto in = projects::Inspect(r.stop, path);
  if (!in) {
    reply::Code(w, 400, "invalid_request");
    return;
  }
  // Asks with the inspected path, the same form create_project stores. An empty id means that no
  // project has the folder, and project_id then stays unset.
  auto id = d->Projects->ProjectIDByPath(request_context(r), in->path);
  if (!id) {
    reply::StoreError(w, id.error());
    return;
  }
  if (!id->empty()) in->project_id = *id;
  reply::JSON(w, 200, *in);
}

// Changes a record. The old record is read before the patch because its path is needed afterwards,
// to drop the facts of the folder the project may have left.
void patch_project(http::ResponseWriter& w, http::Request& r, const DepsPtr& d) {
  auto raw = reply::Decode(w, r);
  std::optional<json::Value> body;
  if (raw) body = object_body(*raw);
  // Starts out failed, so a body that is absent or not an object takes the same 400 as a patch
  // that does not decode.
  Result<store::ProjectPatch> patch = fail(Error("no body"));
  if (body) patch = store::DecodeProjectPatch(json::Ordered(*body));
  // A patch without a name passes, but a name that is given must keep something after trimming.
  // The first term guards the others, which dereference the patch.
  if (!patch || (patch->name && trim(*patch->name).empty()) || patch->Commands().second) {
    reply::Code(w, 400, "invalid_request");
    return;
  }
  if (patch->name) patch->name = trim(*patch->name);
  if (patch->path) {
    // An empty path would resolve to the server's working folder.
    if (patch->path->empty()) {
      reply::Code(w, 400, "invalid_request");
      return;
    }
    // Runs before the project lookup, so an unusable folder is a 422 even when the id is unknown.
    auto folder = usable_folder(w, r.stop, *patch->path);
    if (!folder) return;
    patch->path = folder->path;
  }
  const Context ctx = request_context(r);
  const std::string id = r.path_value("id");
  auto old = d->Projects->Project(ctx, id);
  if (!old) {
    reply::StoreError(w, old.error());
    return;
  }
  auto updated = d->Projects->PatchProject(ctx, id, *patch);
  if (!updated) {
    reply::StoreError(w, updated.error());
    return;
  }
  // A move involves two folders and both are dropped; without a new path the two calls name the
  // same one.
  invalidate(d, old->path);
  invalidate(d, updated->path);
  answer_view(w, 200, d, r, *updated);
}

// Removes the record first and the tool caches after it, so when the caches fail the reply is a
// 500 and the project stays removed.
void remove_project(http::ResponseWriter& w, http::Request& r, const DepsPtr& d) {
  const std::string id = r.path_value("id");
  // Checked before the lookup: a run could still be writing into the folder.
  if (d->ProjectBusy && d->ProjectBusy(id)) {
    reply::Code(w, 409, "run_busy");
    return;
  }
  const Context ctx = request_context(r);
  // Read for its path, which can no longer be looked up by id once the project is removed.
  auto p = d->Projects->Project(ctx, id);
  if (!p) {
    reply::StoreError(w, p.error());
    return;
  }
  if (auto removed = d->Projects->RemoveProject(ctx, id); !removed) {
    reply::StoreError(w, removed.error());
    return;
  }
  invalidate(d, p->path);
  if (d->RemoveCache) {
    if (auto cleaned = d->RemoveCache(id); !cleaned) {
      log::error("remove project tool caches", {{"project", id}, {"err", cleaned.error()}});
      reply::Code(w, 500, "tool_cache_cleanup_failed");
      return;
    }
  }
  w.write_header(204);
}

void recent_folders(http::ResponseWriter& w, http::Request& r, const DepsPtr& d) {
  auto list = d->Projects->RecentFolders(request_context(r));
  if (!list) {
    reply::StoreError(w, list.error());
    return;
  }
  json::Writer jw;
  jw.begin_object().key("folders").begin_array();
  for (const auto& f : *list) store::write_json(jw, f);
  jw.end_array().end_object();
  reply::JSONText(w, 200, jw.str());
}

void list_branches(http::ResponseWriter& w, http::Request& r, const DepsPtr& d) {
  auto p = folder_of(w, request_context(r), d, r.path_value("id"));
  if (!p) return;
  // Only the exact value "1" fetches; "true" lists the branches already known.
  const bool fetch = r.query("fetch") == "1";
  auto list = projects::Branches(r.stop, p->path, fetch);
  // A fetch can move remote branches and the checkout's upstream state.
  if (fetch) invalidate(d, p->path);
  // Looked at only after the facts were dropped, so a fetch followed by a failed listing still
  // invalidates them.
  if (!list) {
    reply::Code(w, 409, "not_git_repo");
    return;
  }
  reply::JSON(w, 200, *list);
}

// Switches the checkout of a folder project. The busy test comes after the lookup here, unlike in
// remove_project, so an unknown id is a 404 even if it is marked busy.
void switch_branch(http::ResponseWriter& w, http::Request& r, const DepsPtr& d) {
  auto raw = reply::Decode(w, r);
  std::optional<json::Value> body;
  if (raw) body = object_body(*raw);
  std::string name;
  bool remote = false;
  if (!body || !text_member(*body, "name", name) || !bool_member(*body, "remote", remote) || name.empty()) {
    reply::Code(w, 400, "invalid_request");
    return;
  }
  auto p = folder_of(w, request_context(r), d, r.path_value("id"));
  if (!p) return;
  if (d->ProjectBusy && d->ProjectBusy(p->id)) {
    reply::Code(w, 409, "run_busy");
    return;
  }
  auto switched = projects::Switch(r.stop, p->path, name, remote);
  // Even a failed switch may have changed the checkout.
  invalidate(d, p->path);
  if (!switched) {
    // Other failures keep their message in "detail", where the client can see, for instance, which
    // file stands in the way.
    if (switched.error().is(projects::ErrUnknownBranch)) {
      reply::Code(w, 404, "branch_unknown");
      return;
    }
    json::Writer jw;
    jw.begin_object().member("code", "branch_switch_failed").member("detail", switched.error().message());
    jw.end_object();
    reply::JSONText(w, 409, jw.str());
    return;
  }
  // The record was read before the switch but is still right, since a switch changes only the
  // checkout; the new branch comes from the facts.
  answer_view(w, 200, d, r, *p);
}

}  // namespace

// Drafts keep the default facts, so their folder is not read even when the record has a path.
std::string View(std::stop_token stop, projects::facts::Cache* cache, const store::Project& p) {
  projects::facts::Facts f;
  if (p.kind != "drafts") f = cache ? cache->Get(stop, p.path) : projects::facts::Read(stop, p.path);
  json::Writer pw;
  store::write_json(pw, p);
  std::string out = pw.take();
  json::Writer ew;
  ew.begin_object();
  ew.member("setup_command_auto", f.Commands.Setup.Command).member("gate_command_auto", f.Commands.Gate.Command);
  ew.member("setup_command_auto_source", f.Commands.Setup.Source);
  ew.member("gate_command_auto_source", f.Commands.Gate.Source);
  ew.member("missing", f.Missing).key("git");
  // A missing folder gets null even if its facts hold a git state, and the "git" key is present in
  // either case.
  if (f.Git && !f.Missing) {
    projects::write_json(ew, *f.Git);
  } else {
    ew.null();
  }
  ew.end_object();
  // The record's own members first, then the facts, in one object.
  std::string extra = ew.take();
  // Joins the two objects as text: {"id":"x"} loses its last brace and gains a comma, then
  // {"missing":false} is appended from index 1, giving {"id":"x","missing":false}. Both objects
  // need at least one member, or the comma would make the JSON invalid.
  out.pop_back();
  out += ',';
  out.append(extra, 1);
  return out;
}

// The threads take indexes from one shared counter until it passes the end, so a slow folder holds
// up only the thread that reads it. The caller works as well: 3 projects start 2 threads, 40 start
// 15, and an empty list or a single project starts none.
std::vector<std::string> Views(std::stop_token stop, projects::facts::Cache* cache,
                               const std::vector<store::Project>& list) {
  std::vector<std::string> out(list.size());
  std::atomic<std::size_t> next{0};
  // Each slot belongs to its project's index, so the store's order holds.
  auto work = [&] {
    // fetch_add gives each index to one thread, so no two threads write the same string and the
    // slots need no lock.
    for (std::size_t i; (i = next.fetch_add(1)) < list.size();) out[i] = View(stop, cache, list[i]);
  };
  const std::size_t helpers = std::min(list.size(), kViewWorkers);
  {
    // The block ends before the return: destroying the vector joins the threads, so the slots are
    // filled and nothing refers to these locals any more.
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < helpers; ++i) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer helpers: the ones there (and this thread) take every slot
      }
    }
    work();
  }
  return out;
}

// Each lambda copies the shared pointer, which keeps the Deps alive as long as the mux holds a
// handler.
void project_routes(http::Mux& mux, const DepsPtr& d) {
  mux.handle("GET /v1/projects", [d](http::ResponseWriter& w, http::Request& r) { list_projects(w, r, d); });
  mux.handle("GET /v1/projects/{id}", [d](http::ResponseWriter& w, http::Request& r) { get_project(w, r, d); });
  mux.handle("POST /v1/projects", [d](http::ResponseWriter& w, http::Request& r) { create_project(w, r, d); });
  mux.handle("POST /v1/projects/inspect",
             [d](http::ResponseWriter& w, http::Request& r) { inspect_folder(w, r, d); });
  mux.handle("PATCH /v1/projects/{id}", [d](http::ResponseWriter& w, http::Request& r) { patch_project(w, r, d); });
  mux.handle("DELETE /v1/projects/{id}",
             [d](http::ResponseWriter& w, http::Request& r) { remove_project(w, r, d); });
  mux.handle("GET /v1/recent-folders", [d](http::ResponseWriter& w, http::Request& r) { recent_folders(w, r, d); });
}

// Both routes work inside a checkout and go through folder_of, which refuses the drafts project
// and missing folders.
void branch_routes(http::Mux& mux, const DepsPtr& d) {
  mux.handle("GET /v1/projects/{id}/branches",
             [d](http::ResponseWriter& w, http::Request& r) { list_branches(w, r, d); });
  mux.handle("POST /v1/projects/{id}/branch",
             [d](http::ResponseWriter& w, http::Request& r) { switch_branch(w, r, d); });
}

// Moves the dependencies into one const object that all four groups of routes share, so handlers
// on different threads cannot reassign its members.
void Routes(http::Mux& mux, Deps deps) {
  auto d = std::make_shared<const Deps>(std::move(deps));
  project_routes(mux, d);
  branch_routes(mux, d);
  team_template_routes(mux, d);
  project_team_routes(mux, d);
}

}  // namespace morvalix::httpapi::projectapi
