/*
 * Keeps flow runs in two places, a database row holding the run as JSON and picture files in a
 * folder on disk. A save checks names and sizes, writes the new pictures, then upserts the row and
 * deletes surplus rows in one write, and removes the folders of the deleted rows last. Reads parse
 * the JSON column back into a run, using the same member names that the writers put out. A
 * judgement loads, changes and stores a run inside one write, and recovery goes through the save
 * path, so its runs are pruned by the same rules.
 */
#include "server/internal/flows/history/history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/fs/fs.h"
#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"
#include "server/internal/store/db/collect.h"

namespace morvalix::flows::history {
namespace {

using jsonread::Null;
using jsonread::ObjectReader;
using jsonread::Unknown;

constexpr std::string_view kCheck = "check";
constexpr std::string_view kInterrupted = "flow_interrupted";

// Gives an empty string for a missing member. It returns no error of its own, so each reader below
// checks r.finish() before handing its values on.
std::string text(ObjectReader& r, std::string_view key) { return r.get_or<std::string>(key, "", Null::absent); }

// Leaves an empty value out of the JSON. text() turns the missing member back into an empty
// string, so a record survives the round trip unchanged.
void text_if(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.member(key, v);
}

Result<Viewport> read_viewport(const json::Ordered& v) {
  ObjectReader r(v, "viewport", Unknown::ignore);
  Viewport out{r.get_or<int>("width", 0, Null::absent), r.get_or<int>("height", 0, Null::absent)};
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return out;
}

Result<Device> read_device(const json::Ordered& v) {
  ObjectReader r(v, "device", Unknown::ignore);
  Device d;
  d.id = text(r, "id");
  d.name = text(r, "name");
  d.browser = text(r, "browser");
  d.viewport = r.record("viewport", read_viewport);
  d.os_version = text(r, "os_version");
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return d;
}

Result<Actor> read_actor(const json::Ordered& v) {
  ObjectReader r(v, "initiator", Unknown::ignore);
  // Filled by position: the order here must match the order of Actor's fields, since all six are
  // strings and a swap would still compile.
  Actor a{text(r, "kind"),    text(r, "thread_id"), text(r, "run_id"),
          text(r, "plan_id"), text(r, "task_id"),   text(r, "worker_id")};
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return a;
}

Result<Question> read_question(const json::Ordered& v) {
  ObjectReader r(v, "question", Unknown::ignore);
  Question q{text(r, "step"), text(r, "question"), text(r, "screenshot")};
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return q;
}

// Walks the steps depth first and appends to `out`. `prefix` is empty at the top and ends in a dot
// below it: for the second step the path is "2", its subflow gets the prefix "2.", and the first
// step in there becomes "2.1". FindStep reads the same paths back.
void questions(const report::Flow& flow, const std::string& prefix, std::vector<Question>& out) {
  if (!flow.steps) return;
  for (std::size_t i = 0; i < flow.steps->size(); ++i) {
    const report::Step& s = (*flow.steps)[i];
    const std::string path = prefix + std::to_string(i + 1);
    if (s.command == kCheck && s.status == report::kAwaitingJudgement) {
      Question q{path, "", s.screenshot};
      // A check whose input is missing or not a string is still listed, with an empty question,
      // because it waits for an answer all the same.
      if (s.input && s.input->is_string()) q.question = s.input->get<std::string>();
      out.push_back(std::move(q));
    }
    if (s.subflow) questions(*s.subflow, path + ".", out);
  }
}

// The pictures of a flow that still have to be written: those holding
// bytes, the flow's own first, then each step's subflow in order.
void pending(const report::Flow& flow, std::vector<const report::Artifact*>& out) {
  for (const auto& a : flow.artifacts) {
    // The pointers lead into `flow`, so the flow must outlive `out` and its artifact lists must
    // not change meanwhile.
    if (a.bytes) out.push_back(&a);
  }
  if (!flow.steps) return;
  for (const auto& s : *flow.steps) {
    if (s.subflow) pending(*s.subflow, out);
  }
}

// Looks for the reference in the flow and, through its steps, in nested subflows. Pictures of
// subflows lie in the run's own folder, so a match at any depth leads to the same file name.
bool holds(const report::Flow& flow, const std::string& ref) {
  for (const auto& a : flow.artifacts) {
    if (a.ref == ref) return true;
  }
  if (!flow.steps) return false;
  return std::any_of(flow.steps->begin(), flow.steps->end(),
                     [&](const report::Step& s) { return s.subflow && holds(*s.subflow, ref); });
}

// An empty string counts as blank too, since the search finds nothing in it.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

Result<fs::Fd> open_root(const std::filesystem::path& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno_error("open " + root.string(), errno));
  return fs::Fd(fd);
}

// write() may take fewer bytes than asked, so the view shrinks by what was taken until it is
// empty. A signal that interrupts the call before any byte is written leads to another try.
Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("write", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Removes the folder `dir` (already open) and everything in it, never
// following a link: a link is removed as the entry it is.
Result<void> remove_contents(fs::Fd dir) {
  DIR* d = ::fdopendir(dir.get());
  if (d == nullptr) return fail(errno_error("read folder", errno));
  // On success fdopendir takes over the descriptor, so `dir` gives it up only now; had the call
  // failed, `dir` would still close it. The number in `fd` stays usable for the calls below until
  // `guard` closes the stream.
  const int fd = dir.release();
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(fd, e->d_name, 0) == 0 || errno == ENOENT) continue;
    // On Linux, unlinkat without AT_REMOVEDIR answers EISDIR for a folder. That is the one error
    // that leads on to the recursion; others end the removal here.
    if (errno != EISDIR) return fail(errno_error("remove " + std::string(name), errno));
    // O_NOFOLLOW makes the open fail if the entry has become a link since the unlink attempt, so
    // the recursion stays inside this folder.
    int sub = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return fail(errno_error("open " + std::string(name), errno));
    if (auto r = remove_contents(fs::Fd(sub)); !r) return r;
    // A folder can be removed only when it is empty, so this must follow the recursion.
    if (::unlinkat(fd, e->d_name, AT_REMOVEDIR) != 0) return fail(errno_error("remove " + std::string(name), errno));
    // The failed unlinkat above left EISDIR in errno, which the check after the loop would take
    // for a read error.
    errno = 0;
  }
  // readdir returns null both at the end and on an error; errno alone tells the two apart.
  if (errno != 0) return fail(errno_error("read folder", errno));
  return {};
}

}  // namespace

// Accepts 1 to 100 ASCII letters, digits, underscores and hyphens. With no slash and no dot, a
// name cannot be a path or "..", and "<ref>.png.tmp" can never equal the final name of another
// picture. For example "fr_1" passes and "a.b" does not.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The first two lines settle the pairs with a user as starter; after them both sides must agree in
// kind and thread. Empty ids would compare equal, so a thread or lane also needs a thread id and a
// terminal needs a run id. A user never owns a thread's run, and an unknown kind owns nothing, not
// even a run of its own kind.
bool Actor::Owns(const Actor& b) const {
  if (kind == "thread" && b.kind == "user") return !thread_id.empty() && thread_id == b.thread_id;
  if (kind == "user" && b.kind == "user") return true;
  if (kind != b.kind || thread_id != b.thread_id) return false;
  if (kind == "thread") return !thread_id.empty();
  if (kind == "lane") {
    return !thread_id.empty() && plan_id == b.plan_id && task_id == b.task_id && worker_id == b.worker_id;
  }
  if (kind == "terminal") return !run_id.empty() && run_id == b.run_id;
  return false;
}

void write(json::Writer& w, const Viewport& v) {
  w.begin_object().member("width", v.width).member("height", v.height).end_object();
}

void write(json::Writer& w, const Device& v) {
  w.begin_object().member("id", v.id).member("name", v.name);
  text_if(w, "browser", v.browser);
  if (v.viewport) {
    w.key("viewport");
    write(w, *v.viewport);
  }
  text_if(w, "os_version", v.os_version);
  w.end_object();
}

void write(json::Writer& w, const Actor& v) {
  w.begin_object().member("kind", v.kind);
  text_if(w, "thread_id", v.thread_id);
  text_if(w, "run_id", v.run_id);
  text_if(w, "plan_id", v.plan_id);
  text_if(w, "task_id", v.task_id);
  text_if(w, "worker_id", v.worker_id);
  w.end_object();
}

// Unlike the device and actor writers, this one keeps empty members, so a check without a question
// text still shows all three keys.
void write(json::Writer& w, const Question& v) {
  w.begin_object().member("step", v.step).member("question", v.question).member("screenshot", v.screenshot);
  w.end_object();
}

void write(json::Writer& w, const Run& v) {
  w.begin_object();
  // The report's members go straight into the object opened above, which is why read_run can hand
  // the same document to report::read.
  report::write_members(w, v);
  w.member("run_id", v.id).member("project_id", v.project_id).member("flow_file", v.source);
  w.member("content_hash", v.hash).member("platform", v.platform);
  w.key("device");
  write(w, v.device);
  w.key("initiator");
  write(w, v.actor);
  text_if(w, "tab_id", v.tab_id);
  // The record keeps nanoseconds, while Save puts the time into the started_at column in
  // microseconds.
  w.member("started_at", timefmt::rfc3339_nano(v.started_at));
  if (v.finished_at) w.member("finished_at", timefmt::rfc3339_nano(*v.finished_at));
  w.key("awaiting_judgement").begin_array();
  for (const auto& q : v.questions) write(w, q);
  w.end_array();
  w.end_object();
}

std::string encode(const Run& v) {
  json::Writer w;
  write(w, v);
  return w.take();
}

// Goes over one parsed document twice: report::read takes the flow's members, then the reader
// below takes those of the run. Each pass meets members that belong to the other, hence
// Unknown::ignore here.
Result<Run> read_run(std::string_view json) {
  auto v = jsonread::parse(json, {.duplicates = jsonread::Duplicates::last_wins});
  if (!v) return fail(v.error().wrap("flow run"));
  auto flow = report::read(*v);
  if (!flow) return fail(flow.error().wrap("flow run"));
  Run run;
  // Assigns the base part alone; the run's own fields are filled in below.
  static_cast<report::Flow&>(run) = std::move(*flow);
  ObjectReader r(*v, "flow run", Unknown::ignore);
  run.id = text(r, "run_id");
  run.project_id = text(r, "project_id");
  run.source = text(r, "flow_file");
  run.hash = text(r, "content_hash");
  run.platform = text(r, "platform");
  // A record without a device or initiator gets an empty one. An initiator with an empty kind is
  // owned by nobody, so such a run cannot be judged.
  run.device = r.record("device", read_device).value_or(Device{});
  run.actor = r.record("initiator", read_actor).value_or(Actor{});
  run.tab_id = text(r, "tab_id");
  const std::string started = text(r, "started_at");
  const std::string finished = text(r, "finished_at");
  if (auto q = r.records("awaiting_judgement", read_question, Null::absent)) run.questions = std::move(*q);
  // Checked before the times are parsed, so a malformed member is reported as such and not as a
  // bad time.
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  auto at = timefmt::parse_rfc3339(started);
  if (!at) return fail(at.error().wrap("flow run started_at"));
  run.started_at = *at;
  // An empty finished_at means the run has not ended, whereas started_at is parsed in any case.
  if (!finished.empty()) {
    auto end = timefmt::parse_rfc3339(finished);
    if (!end) return fail(end.error().wrap("flow run finished_at"));
    run.finished_at = *end;
  }
  return run;
}

std::vector<Question> Questions(const report::Flow& flow) {
  std::vector<Question> out;
  questions(flow, "", out);
  return out;
}

// Takes one position off the path and recurses with the rest. For "2.1" the head is "2", which
// picks index 1, and "1" is then looked up in that step's subflow. The tail of "2." is empty and
// gives nullptr. The result points into `flow`, so changes through it alter the flow itself.
report::Step* FindStep(report::Flow& flow, std::string_view path) {
  const std::size_t dot = path.find('.');
  const std::string_view head = path.substr(0, dot);
  // At most nine digits, so the value stays within 999999999 and std::stoul below cannot throw.
  if (head.empty() || head.size() > 9 || !std::all_of(head.begin(), head.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return nullptr;
  }
  const std::size_t n = std::stoul(std::string(head));
  if (!flow.steps || n < 1 || n > flow.steps->size()) return nullptr;
  report::Step& step = (*flow.steps)[n - 1];
  if (dot == std::string_view::npos) return &step;
  if (!step.subflow) return nullptr;
  return FindStep(*step.subflow, path.substr(dot + 1));
}

Result<void> Store::Save(const Context& ctx, Run& run) {
  if (!ValidName(run.id)) return fail(ErrSchemaInvalid);
  std::vector<const report::Artifact*> pictures;
  pending(run, pictures);
  // Every picture is checked before the first is written, so a refused run
  // leaves no file behind.
  for (const report::Artifact* a : pictures) {
    // Dereferencing `bytes` is fine because pending() collects only artifacts that have them.
    if (!ValidName(a->ref) || a->bytes->size() > kMaxPicture) return fail(ErrSchemaInvalid);
  }
  if (!pictures.empty()) {
    if (auto ctx_err = ctx.err()) return fail(*ctx_err);
    if (auto r = fs::mkdir_all(root_, 0700); !r) return fail(r.error());
    auto root = open_root(root_);
    if (!root) return fail(root.error());
    // EEXIST is the normal case for a run that saved pictures earlier. Whether the entry really is
    // a folder is settled by the O_DIRECTORY open that follows.
    if (::mkdirat(root->get(), run.id.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(errno_error("mkdir " + run.id, errno));
    }
    auto dir = fs::open_beneath(root->get(), run.id, O_RDONLY | O_DIRECTORY);
    if (!dir) return fail(dir.error());
    for (const report::Artifact* a : pictures) {
      if (auto ctx_err = ctx.err()) return fail(*ctx_err);
      const std::string name = a->ref + ".png";
      const std::filesystem::path rel = std::filesystem::path(run.id) / name;
      // Written once: saving a run again writes only its new pictures.
      auto there = fs::open_beneath(root->get(), rel, O_PATH);
      // The bytes are not compared: a picture whose final name exists keeps its first content.
      if (there) continue;
      if (there.error().code() != ENOENT) return fail(there.error());
      const std::string tmp = name + ".tmp";
      // Without blocking: a FIFO planted under the temporary name must fail
      // the save, not stall it.
      auto out = fs::open_beneath(root->get(), std::filesystem::path(run.id) / tmp,
                                  O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY, 0600);
      if (!out) return fail(out.error());
      auto written = write_all(out->get(), *a->bytes);
      const int fd = out->release();
      // Closed by hand because close() can report a late write error, which would otherwise be
      // lost. It comes before both checks, so the descriptor is closed even when writing failed.
      const bool closed = ::close(fd) == 0;
      if (!written) return fail(written.error());
      if (!closed) return fail(errno_error("close " + tmp, errno));
      // A rename within one folder is atomic, so a reader sees either no picture or the whole one.
      if (::renameat(dir->get(), tmp.c_str(), dir->get(), name.c_str()) != 0) {
        return fail(errno_error("rename " + tmp, errno));
      }
    }
  }
  // Must come before encode(), which writes this list into the record.
  run.questions = Questions(run);
  const std::string doc = encode(run);
  std::vector<std::string> pruned;
  auto w = db_.Write(ctx, [&](const Context& wctx, store::db::Tx& tx) -> Result<void> {
    auto in = tx.Exec(wctx,
                      "INSERT INTO flow_runs(id, project_id, flow_file, content_hash, platform, device_id, "
                      "started_at, status, result) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
                      "ON CONFLICT(id) DO UPDATE SET status = excluded.status, result = excluded.result",
                      {run.id, run.project_id, run.source, run.hash, run.platform, run.device.id,
                       timefmt::utc_micro(run.started_at), run.status, doc});
    if (!in) return fail(in.error());
    // The group is the stored row's: a later save cannot move a run.
    auto ids = store::db::CollectRows(
        tx.Query(wctx,
                 "SELECT id FROM flow_runs WHERE (project_id, flow_file, platform) = "
                 "(SELECT project_id, flow_file, platform FROM flow_runs WHERE id = $1) AND status <> 'running' "
                 "ORDER BY started_at DESC, id DESC LIMIT -1 OFFSET $2",
                 {run.id, Retain}),
        store::db::RowToValue<std::string>);
    if (!ids) return fail(ids.error());
    pruned = std::move(*ids);
    if (pruned.empty()) return {};
    auto del = tx.Exec(wctx, "DELETE FROM flow_runs WHERE id IN (SELECT value FROM json_each($1))",
                       {store::db::Array(pruned)});
    if (!del) return fail(del.error());
    return {};
  });
  if (!w) return fail(w.error().wrap("flow_run_save"));
  // Folders go only after the commit, so a write that is rolled back loses no pictures. An error
  // here is returned even though the row is already stored.
  for (const std::string& id : pruned) {
    if (auto r = remove_pictures(ctx, id); !r) return r;
  }
  return {};
}

// Takes the querier as a parameter so that Judge can read through its own transaction while Get
// and Screenshot read through the database.
Result<Run> Store::get(const Context& ctx, store::db::Querier& q, const std::string& id) {
  auto doc = store::db::CollectExactlyOneRow(q.Query(ctx, "SELECT result FROM flow_runs WHERE id = $1", {id}),
                                             store::db::RowToValue<std::string>);
  if (!doc) {
    if (doc.error().is(store::db::ErrNoRows)) return fail(ErrNotFound);
    return fail(doc.error());
  }
  return read_run(*doc);
}

Result<Run> Store::Get(const Context& ctx, const std::string& id) { return get(ctx, db_, id); }

namespace {

Result<std::vector<Run>> runs_of(Result<store::db::Rows> rows) {
  auto docs = store::db::CollectRows(std::move(rows), store::db::RowToValue<std::string>);
  if (!docs) return fail(docs.error());
  std::vector<Run> out;
  out.reserve(docs->size());
  for (const std::string& d : *docs) {
    auto run = read_run(d);
    // One unreadable record fails the whole listing; it is not skipped.
    if (!run) return fail(run.error());
    out.push_back(std::move(*run));
  }
  return out;
}

}  // namespace

Result<std::vector<Run>> Store::List(const Context& ctx, const Filter& f) {
  // A limit of 0 becomes 1 and one of 500 becomes 101.
  const std::int64_t limit = std::clamp<std::int64_t>(f.limit, 1, kMaxLimit);
  const std::int64_t offset = std::max<std::int64_t>(f.offset, 0);
  return runs_of(db_.Query(ctx,
                           "SELECT result FROM flow_runs WHERE project_id = $1 AND ($2 = '' OR flow_file = $2) "
                           "AND ($3 = '' OR platform = $3) ORDER BY started_at DESC, id DESC LIMIT $4 OFFSET $5",
                           {f.project, f.file, f.platform, limit, offset}));
}

// Numbers the runs of each platform and device pair from the newest down and keeps number 1, so
// the same device id on two platforms gives two runs.
Result<std::vector<Run>> Store::Latest(const Context& ctx, const std::string& project, const std::string& file) {
  return runs_of(db_.Query(ctx,
                           "SELECT result FROM (SELECT result, row_number() OVER (PARTITION BY platform, device_id "
                           "ORDER BY started_at DESC, id DESC) AS n FROM flow_runs "
                           "WHERE project_id = $1 AND flow_file = $2) WHERE n = 1",
                           {project, file}));
}

Result<Run> Store::Judge(const Context& ctx, const Decision& d) {
  if (d.status != report::kPassed && d.status != report::kFailed) return fail(ErrSchemaInvalid);
  if (d.reason.size() > kMaxReason || blank(d.reason)) return fail(ErrSchemaInvalid);
  Run run;
  auto w = db_.Write(ctx, [&](const Context& wctx, store::db::Tx& tx) -> Result<void> {
    // Read through the transaction, so no other judgement can slip in between this read and the
    // update below.
    auto got = get(wctx, tx, d.run_id);
    if (!got) return fail(got.error());
    run = std::move(*got);
    // Comes before the checks on the step, so a non-owner gets ErrNotOwner whatever path was sent.
    if (!d.actor.Owns(run.actor)) return fail(ErrNotOwner);
    if (run.status == report::kRunning) return fail(ErrSchemaInvalid);
    report::Step* step = FindStep(run, d.step);
    if (step == nullptr || step->command != kCheck || step->status != report::kAwaitingJudgement) {
      return fail(ErrSchemaInvalid);
    }
    step->status = d.status;
    step->judgment = std::make_shared<const report::Judgment>(
        report::Judgment{.passed = d.status == report::kPassed, .reason = d.reason, .cost = std::nullopt});
    // A failed judgement gives the step an error code; a passed one leaves the code as it was.
    if (d.status == report::kFailed) step->code = "assertion_failed";
    report::Resolve(run);
    // Recomputed after the step has changed. An empty list means this was the last answer, and
    // that alone sets the finish time.
    run.questions = Questions(run);
    if (run.questions.empty()) run.finished_at = timefmt::now();
    // The status is stored both in its column and inside the JSON; both are taken from the same
    // run so that they agree.
    auto up = tx.Exec(wctx, "UPDATE flow_runs SET status = $2, result = $3 WHERE id = $1",
                      {run.id, run.status, encode(run)});
    if (!up) return fail(up.error());
    return {};
  });
  if (!w) return fail(w.error());
  return run;
}

Result<std::string> Store::Screenshot(const Context& ctx, const std::string& id, const std::string& ref) {
  auto run = get(ctx, db_, id);
  if (!run) return fail(run.error());
  // Only a picture the run holds is served, whatever else lies in its folder.
  if (!ValidName(id) || !ValidName(ref) || !holds(*run, ref)) return fail(ErrNotFound);
  auto root = open_root(root_);
  if (!root) return fail(root.error());
  auto fd = fs::open_read_beneath(root->get(), std::filesystem::path(id) / (ref + ".png"));
  // A picture that the record names but that cannot be opened is reported like an unknown one.
  if (!fd) return fail(ErrNotFound);
  return fs::read_up_to(fd->get(), kMaxPicture);
}

Result<void> Store::Recover(const Context& ctx) {
  // The whole list is loaded before the first Save changes any row.
  auto runs = runs_of(db_.Query(ctx, "SELECT result FROM flow_runs WHERE status = 'running'"));
  if (!runs) return fail(runs.error());
  for (Run& run : *runs) {
    run.status = std::string(report::kFailed);
    run.code = std::string(kInterrupted);
    run.finished_at = timefmt::now();
    // Once closed, the run counts as finished, so this save may prune older runs of its group.
    if (auto r = Save(ctx, run); !r) return r;
  }
  return {};
}

// Succeeds when the root or the run's folder does not exist: both are made only when a picture is
// saved, and a run may have none.
Result<void> Store::remove_pictures(const Context& ctx, const std::string& id) {
  if (auto ctx_err = ctx.err()) return fail(*ctx_err);
  if (!ValidName(id)) return fail(ErrSchemaInvalid);
  auto root = open_root(root_);
  if (!root) {
    if (root.error().code() == ENOENT) return {};
    return fail(root.error());
  }
  auto dir = fs::open_beneath(root->get(), id, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    if (dir.error().code() == ENOENT) return {};
    return fail(dir.error());
  }
  // Hands over the open folder, which is closed when its contents are gone; the empty folder
  // itself is then removed by name through the root.
  if (auto r = remove_contents(std::move(*dir)); !r) return r;
  if (::unlinkat(root->get(), id.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return fail(errno_error("remove " + id, errno));
  }
  return {};
}

}  // namespace morvalix::flows::history
