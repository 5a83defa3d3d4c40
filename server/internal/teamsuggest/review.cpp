// The review of a suggestion: the view of the options against the current
// team, and carrying out a selection (apply, template, undo), the profile
// history, dismissing and snoozing. Every write is one store transaction
// that checks again that nothing moved since the selection was prepared.
#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "common/jsonread/parse.h"
#include "common/jsonschema/jsonschema.h"
#include "common/text/text.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/teamcheck/teamcheck.h"
#include "server/internal/teamsuggest/evidence/evidence.h"
#include "server/internal/teamsuggest/service.h"
#include "server/internal/teamsuggest/validation/validation.h"

namespace morvalix::teamsuggest {
namespace {

using json::Ordered;

// The worker fields an option may leave empty; selecting one of them from
// such an option clears it.
constexpr std::string_view kClearable[] = {"copies", "paused", "specialty", "description", "write_scope"};

// Goes through the store's own encoder, so a comparison sees the same fields as the stored form.
// Should the text not parse, the result is null, which fields below turns into an empty object.
Ordered worker_json(const store::Worker& w) {
  json::Writer out;
  store::EncodeWorker(out, w);
  return jsonread::parse(out.str()).value_or(Ordered());
}

// Returns a reference into the argument, or to one shared null that lives on. The object passed in
// must outlive the result, so do not pass a temporary.
const Ordered& member_or_null(const Ordered& v, const std::string& key) {
  static const Ordered kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

// Anything that is missing or of another type becomes an empty array, so callers can iterate or
// count without checks of their own.
Ordered list_of(const Ordered& v, const char* key) {
  if (v.is_object() && v.contains(key) && v[key].is_array()) return v[key];
  return Ordered::array();
}

// Condenses the evidence stored with a job for display. Files are reduced to their number and
// manifests to their paths. Wrongly typed parts become empty values; only evidence that is no
// object at all gives no inspection.
std::optional<Inspection> inspection_of(const Ordered& evidence) {
  if (!evidence.is_object()) return std::nullopt;
  Inspection in;
  if (evidence.contains("head") && evidence["head"].is_string()) in.head = evidence["head"].get<std::string>();
  in.file_count = static_cast<std::int64_t>(list_of(evidence, "files").size());
  in.languages = evidence.contains("languages") && evidence["languages"].is_object() ? evidence["languages"]
                                                                                      : Ordered::object();
  in.manifests = Ordered::array();
  for (const auto& m : list_of(evidence, "manifests")) {
    if (m.is_object() && m.contains("path")) in.manifests.push_back(m["path"]);
  }
  in.units = list_of(evidence, "units");
  in.commands = list_of(evidence, "commands");
  in.signals = list_of(evidence, "signals");
  in.churn = list_of(evidence, "churn");
  return in;
}

// The pointer leads into the team's vector. Adding or erasing workers there can make it invalid,
// so use it before the team is changed.
const store::Worker* find_worker(const store::Team& team, const std::string& id) {
  auto it = std::ranges::find_if(team.workers, [&](const store::Worker& w) { return w.id == id; });
  return it == team.workers.end() ? nullptr : &*it;
}

const spec::Member* find_member(const spec::Option& option, const std::string& id) {
  auto it = std::ranges::find_if(option.members, [&](const spec::Member& m) { return m.worker.id == id; });
  return it == option.members.end() ? nullptr : &*it;
}

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// Puts the reason on top of ErrSelection, so the refusals of a selection share one sentinel while
// their texts differ.
Error selection(std::string why) { return Error(ErrSelection).wrap(std::move(why)); }

// A deep copy of the team through its JSON, as the store compares it.
Result<store::Team> json_copy(const store::Team& team) {
  // What the encoder leaves out or normalises is then missing from the copy as well, which a plain
  // C++ copy would not give.
  json::Writer w;
  store::EncodeTeam(w, team);
  auto v = jsonread::parse(w.str());
  if (!v) return fail(v.error());
  // A key the encoder did not write is decoded from null, so the decoder is handed a value in
  // either case.
  static const Ordered kNull;
  return store::DecodeTeam(v->contains("workers") ? (*v)["workers"] : kNull,
                           v->contains("settings") ? (*v)["settings"] : kNull);
}

std::string trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The schema's own rules for an apply request, compiled once.
const jsonschema::Schema* apply_schema() {
  // The function-local static runs the lambda once, on the first call, even when several threads
  // arrive together. A failure is kept as well: every later call then returns null without another
  // attempt.
  static const std::optional<jsonschema::Schema> compiled = []() -> std::optional<jsonschema::Schema> {
    auto doc = jsonread::parse(validation::Schema());
    if (!doc || !doc->contains("$defs")) return std::nullopt;
    // The small wrapper refers to the Apply definition and carries all definitions along, so
    // references between them can still be resolved.
    Ordered apply = {{"$defs", (*doc)["$defs"]}, {"$ref", "#/$defs/Apply"}};
    auto s = jsonschema::Schema::Compile(validation::kSchemaResource, apply);
    if (!s) return std::nullopt;
    return std::move(*s);
  }();
  return compiled ? &*compiled : nullptr;
}

// Makes no type check of its own. The list must already have passed the schema, which is why
// DecodeApply validates before it calls this.
std::vector<std::string> strings_of(const Ordered& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.get<std::string>());
  return out;
}

}  // namespace

// Turns the JSON of a request into its struct. The schema is checked first, and the direct member
// accesses below rely on it. A request that breaks the schema is a selection error, whereas a
// schema that cannot be compiled is reported as a plain error of the server.
Result<ApplyRequest> DecodeApply(const Ordered& v) {
  const auto* schema = apply_schema();
  if (!schema) return morvalix::fail(Error("team suggestion schema: no apply request"));
  if (auto r = schema->Validate(v); !r) return morvalix::fail(selection(r.error().message()));
  ApplyRequest req;
  req.job_id = v["job_id"].get<std::string>();
  req.fingerprint = v["fingerprint"].get<std::string>();
  req.size = v["size"].get<std::string>();
  // The name is optional. When absent it stays empty, which SaveTemplate refuses and Apply does
  // not.
  if (v.contains("template_name")) req.template_name = v["template_name"].get<std::string>();
  for (const auto& s : v["selections"]) {
    Selection sel;
    sel.worker_id = s["worker_id"].get<std::string>();
    sel.fields = strings_of(s["fields"]);
    sel.sections = strings_of(s["sections"]);
    sel.remove = s["remove"].get<bool>();
    req.selections.push_back(std::move(sel));
  }
  return req;
}

void write_json(json::Writer& w, const Inspection& in) {
  w.begin_object();
  w.member("head", in.head).member("file_count", in.file_count);
  w.key("languages").value(in.languages);
  w.key("manifests").value(in.manifests);
  w.key("units").value(in.units);
  w.key("commands").value(in.commands);
  w.key("signals").value(in.signals);
  w.key("churn").value(in.churn);
  w.end_object();
}

// A null before or after stands for a side that has no value, as with a worker who is new or is to
// be removed.
void write_json(json::Writer& w, const Change& c) {
  w.begin_object();
  w.member("worker_id", c.worker_id).member("field", c.field);
  w.key("before").value(c.before);
  w.key("after").value(c.after);
  w.member("selected", c.selected);
  w.end_object();
}

void write_json(json::Writer& w, const ProfileDiff& d) {
  w.begin_object();
  w.member("worker_id", d.worker_id).member("current_version", d.current_version);
  w.key("before");
  teamprofile::write_json(w, d.before);
  w.key("after");
  teamprofile::write_json(w, d.after);
  w.end_object();
}

void write_json(json::Writer& w, const OptionView& o) {
  w.begin_object();
  // The key is always written; null says that there is no estimate, which differs from an estimate
  // of zero.
  w.key("tokens_per_plan");
  if (o.option.tokens_per_plan) w.integer(*o.option.tokens_per_plan);
  else w.null();
  w.member("history_plans", o.option.history_plans);
  // Writes the option's own members into the object already open, so they stand beside the
  // estimates and not one level deeper.
  spec::write_members(w, o.option.Option);
  w.key("changes").begin_array();
  for (const auto& c : o.changes) write_json(w, c);
  w.end_array();
  w.key("profiles").begin_array();
  for (const auto& p : o.profiles) write_json(w, p);
  w.end_array();
  w.end_object();
}

void write_json(json::Writer& w, const View& v) {
  w.begin_object();
  // Unlike the token estimate, a missing inspection leaves its key out altogether.
  if (v.inspection) {
    w.key("inspection");
    write_json(w, *v.inspection);
  }
  w.key("current_profiles").begin_array();
  for (const auto& p : v.current_profiles) teamprofile::write_json(w, p);
  w.end_array();
  // The members of the job are merged into this same object, next to the keys written here.
  spec::write_members(w, v.job);
  w.key("options").begin_array();
  for (const auto& o : v.options) write_json(w, o);
  w.end_array();
  w.member("dismissed", v.dismissed);
  w.member("suggestion_available", v.suggestion_available);
  w.member("current_fingerprint", v.current_fingerprint);
  w.end_object();
}

// The part of a worker that can be compared and selected. The id and instructions_version are
// taken out, so they appear in no diff and cannot be named as fields; selectWorker puts them back
// from the current worker.
Ordered fields(const store::Worker& w) {
  Ordered out = worker_json(w);
  if (!out.is_object()) return Ordered::object();
  out.erase("id");
  out.erase("instructions_version");
  return out;
}

// Compares two workers field by field over the union of their keys. The set keeps the changes in
// name order, whatever order the encoder writes.
std::vector<Change> workerDiff(const store::Worker& current, const store::Worker& suggested) {
  const Ordered before = fields(current);
  const Ordered after = fields(suggested);
  std::set<std::string> keys;
  for (const auto& [k, _] : before.items()) keys.insert(k);
  for (const auto& [k, _] : after.items()) keys.insert(k);
  std::vector<Change> out;
  for (const auto& k : keys) {
    const Ordered& b = member_or_null(before, k);
    const Ordered& a = member_or_null(after, k);
    // A missing key reads as null here, so a field absent on one side and null on the other is no
    // change. Differing fields are preselected.
    if (b != a) out.push_back({suggested.id, k, b, a, true});
  }
  return out;
}

// Compares one option with the current team. A worker in both gives one change per differing
// field, a new worker one change for the field "*", and a worker absent from the option one for
// "remove". These markers use the field name, so a reader of the changes must tell them from real
// fields.
OptionView optionView(const spec::Option& option, const store::Team& current,
                      const std::vector<teamprofile::Profile>& profiles) {
  OptionView view;
  view.option.Option = option;
  for (const auto& m : option.members) {
    if (const auto* w = find_worker(current, m.worker.id)) {
      auto changes = workerDiff(*w, m.worker);
      view.changes.insert(view.changes.end(), changes.begin(), changes.end());
    } else {
      view.changes.push_back({m.worker.id, "*", Ordered(), worker_json(m.worker), true});
    }
    // Starts as if there were no profile: version 0 and empty sections before. A stored profile of
    // the same worker then replaces both.
    ProfileDiff d{m.worker.id, 0, {}, m.profile};
    auto p = std::ranges::find_if(profiles, [&](const teamprofile::Profile& p) { return p.worker_id == m.worker.id; });
    if (p != profiles.end()) {
      d.current_version = p->version;
      d.before = p->sections;
    }
    view.profiles.push_back(std::move(d));
  }
  for (const auto& w : current.workers) {
    if (find_member(option, w.id)) continue;
    // Removals come unselected, so a worker leaves the team only when the request asks for it
    // explicitly.
    view.changes.push_back({w.id, "remove", worker_json(w), Ordered(), false});
  }
  return view;
}

// Builds the worker that results from one selection. With "*" the suggestion is taken whole;
// otherwise the named fields are laid over the current worker and the others stay. With no fields
// named, the current worker comes back as it was.
Result<store::Worker> selectWorker(const Selection& sel, const store::Worker* current, const store::Worker& suggested) {
  // "*" must stand alone, since it already covers every other field.
  if (has(sel.fields, "*")) {
    if (sel.fields.size() != 1) return morvalix::fail(selection("\"*\" with other fields"));
    return suggested;
  }
  // Single fields need a worker to be laid over. A new member can therefore be taken only with
  // "*", even when just its profile sections are wanted.
  if (!current) return morvalix::fail(selection("fields of worker " + sel.worker_id + " who is not in the team"));
  Ordered out = fields(*current);
  const Ordered proposed = fields(suggested);
  std::vector<std::string> seen;
  for (const auto& name : sel.fields) {
    if (has(seen, name)) return morvalix::fail(selection("field " + name + " named twice"));
    seen.push_back(name);
    // Three outcomes: a field the option writes is copied, a clearable one it does not write is
    // erased, and other names are refused. If the option writes no paused, selecting paused
    // removes the current value; a misspelled name fails instead of being ignored.
    if (proposed.contains(name)) {
      out[name] = proposed[name];
    } else if (std::ranges::find(kClearable, name) != std::end(kClearable)) {
      // Not written means empty: the option leaves it so.
      out.erase(name);
    } else {
      return morvalix::fail(selection("unknown field " + name));
    }
  }
  // The identity comes from the current worker, so selecting fields changes neither its id nor its
  // instructions version.
  out["id"] = current->id;
  out["instructions_version"] = current->instructions_version;
  // A mix of current and suggested fields may be one the decoder refuses; that is reported as a
  // fault of the selection.
  auto w = store::DecodeWorker(out);
  if (!w) return morvalix::fail(selection(w.error().message()));
  return std::move(*w);
}

// Starts from the stored profile and replaces the named sections with those of the option, leaving
// the rest. The role must match as well as the worker: when the option gives a worker another
// role, the old sections are not carried over and the profile starts empty.
Result<teamprofile::Profile> selectProfile(const std::string& project_id, const spec::Member& member,
                                           const std::vector<std::string>& sections,
                                           const std::vector<teamprofile::Profile>& current) {
  teamprofile::Profile p;
  auto it = std::ranges::find_if(current, [&](const teamprofile::Profile& c) {
    return c.worker_id == member.worker.id && c.role == member.worker.role;
  });
  if (it != current.end()) {
    p = *it;
  } else {
    p.project_id = project_id;
    p.worker_id = member.worker.id;
    p.role = member.worker.role;
  }
  std::vector<std::string> seen;
  for (const auto& name : sections) {
    if (has(seen, name)) return morvalix::fail(selection("section " + name + " named twice"));
    seen.push_back(name);
    // Each section is replaced as a whole. Entries of the current section that the option does not
    // repeat are gone afterwards.
    if (name == "commands") p.sections.commands = member.profile.commands;
    else if (name == "boundaries") p.sections.boundaries = member.profile.boundaries;
    else if (name == "rules") p.sections.rules = member.profile.rules;
    else if (name == "focus") p.sections.focus = member.profile.focus;
    else return morvalix::fail(selection("unknown section " + name));
  }
  return p;
}

// Applies one selection to the team being built. There are two levels of result: an error when the
// selection is not allowed, and a null member on success after a removal, because there is then no
// suggested profile to select from.
Result<const spec::Member*> selectMember(const spec::Option& option, const store::Team& current, store::Team& team,
                                         const Selection& sel) {
  const spec::Member* member = find_member(option, sel.worker_id);
  if (sel.remove) {
    // A removal is valid for a worker who is in the team and not in the option, and it may name no
    // fields or sections. A worker the option keeps cannot be removed this way.
    if (!find_worker(current, sel.worker_id) || member || !sel.fields.empty() || !sel.sections.empty()) {
      return morvalix::fail(selection("remove of worker " + sel.worker_id));
    }
    std::erase_if(team.workers, [&](const store::Worker& w) { return w.id == sel.worker_id; });
    return static_cast<const spec::Member*>(nullptr);
  }
  if (!member) return morvalix::fail(selection("worker " + sel.worker_id + " is no member of the option"));
  // Looks in the team under construction. For this worker it still equals the current team, since
  // selectChanges lets each worker be selected once.
  auto w = selectWorker(sel, find_worker(team, sel.worker_id), member->worker);
  if (!w) return morvalix::fail(w.error());
  auto it = std::ranges::find_if(team.workers, [&](const store::Worker& t) { return t.id == sel.worker_id; });
  // An existing worker is replaced in place, so the order of the team stays; a new one goes to the
  // end.
  if (it != team.workers.end()) *it = std::move(*w);
  else team.workers.push_back(std::move(*w));
  return member;
}

// Applies all selections to a copy of the current team and gathers the changed profiles. The first
// refusal ends it and drops the copy, so no partly changed team gets out. Workers without a
// selection stay as they are.
Result<Selected> selectChanges(const std::string& project_id, const spec::Option& option, const store::Team& current,
                               const std::vector<teamprofile::Profile>& profiles,
                               const std::vector<Selection>& selections) {
  if (selections.empty()) return morvalix::fail(selection("nothing selected"));
  Selected out{current, {}};
  std::vector<std::string> seen;
  for (const auto& sel : selections) {
    // A second selection of the same worker would build on the result of the first and depend on
    // their order, so it is refused.
    if (has(seen, sel.worker_id)) return morvalix::fail(selection("worker " + sel.worker_id + " selected twice"));
    seen.push_back(sel.worker_id);
    auto member = selectMember(option, current, out.team, sel);
    if (!member) return morvalix::fail(member.error());
    // The member is null after a removal, so it must be tested before it is dereferenced. Without
    // sections no profile is written for the worker.
    if (*member && !sel.sections.empty()) {
      auto p = selectProfile(project_id, **member, sel.sections, profiles);
      if (!p) return morvalix::fail(p.error());
      out.profiles.push_back(std::move(*p));
    }
  }
  return out;
}

// Gathers what the review page needs: the fingerprint of the repository as it is now, the job to
// show, its inspection, the profiles and, if the job has a result, its options compared with the
// present team. The repository is collected anew on each call, so the cost grows with the tree.
Result<View> Service::View(const Context& ctx, const std::string& project_id) {
  auto p = project(ctx, project_id);
  if (!p) return morvalix::fail(p.error());
  auto pkg = evidence::Collect(ctx, p->path);
  if (!pkg) return morvalix::fail(pkg.error());
  teamsuggest::View v;
  v.current_fingerprint = pkg->fingerprint;

  // A job for the present fingerprint is preferred. Failing that, the latest one is shown, even
  // though it may describe an older state of the repository.
  auto job = Store.Cached(ctx, project_id, v.current_fingerprint);
  if (!job) return morvalix::fail(job.error());
  if (job->Status == spec::kStatusNone) {
    job = Store.Latest(ctx, project_id);
    if (!job) return morvalix::fail(job.error());
  }
  v.job = std::move(*job);
  auto dismissed = Store.Dismissed(ctx, project_id, v.current_fingerprint);
  if (!dismissed) return morvalix::fail(dismissed.error());
  v.dismissed = *dismissed;
  // Taken from the evidence the job was made from, not from the package just collected, so the
  // inspection belongs to the options shown.
  v.inspection = inspection_of(v.job.Input.evidence);
  // A new suggestion is offered when this state was not dismissed and there is no job at all or
  // the shown one has another fingerprint. A job made for A while the tree is now at B gives true;
  // once a job for B is shown, it gives false.
  v.suggestion_available =
      !v.dismissed && (v.job.Status == spec::kStatusNone || v.job.Fingerprint != v.current_fingerprint);
  auto profiles = Store.Profiles(ctx, project_id);
  if (!profiles) return morvalix::fail(profiles.error());
  v.current_profiles = std::move(*profiles);

  if (v.job.Result) {
    auto team = Data->ProjectTeam(ctx, project_id);
    if (!team) return morvalix::fail(team.error());
    // Store.Estimates takes a list of bare options, so they are copied out, filled and copied back
    // by index. This relies on the call keeping the length and order of the list.
    std::vector<spec::OptionView> estimates;
    for (const auto& o : v.job.Result->options) {
      v.options.push_back(optionView(o, team->team, v.current_profiles));
      estimates.push_back(v.options.back().option);
    }
    if (auto r = Store.Estimates(ctx, project_id, estimates); !r) return morvalix::fail(r.error());
    for (std::size_t i = 0; i < estimates.size(); ++i) {
      v.options[i].option.tokens_per_plan = estimates[i].tokens_per_plan;
      v.options[i].option.history_plans = estimates[i].history_plans;
    }
  }
  return v;
}

// The shared first half of Apply and SaveTemplate. It checks that job and repository still fit the
// request, rebuilds the team from the selections, validates it and packs the write together with
// the state it was based on. Nothing is written by the steps here; the caller hands the result to
// the store.
Result<store::suggestionstore::ApplyWrite> Service::prepareApply(const Context& ctx, const std::string& project_id,
                                                                 const ApplyRequest& req) {
  auto job = Store.Job(ctx, req.job_id);
  if (!job) return morvalix::fail(job.error());
  // A job of another project, one not ready, without a result or already applied, and one with
  // another fingerprint than requested all give the same stale error. The result must be known to
  // exist before the options are searched below.
  if (job->ProjectID != project_id || job->Status != "ready" || !job->Result || job->AppliedAt ||
      job->Fingerprint != req.fingerprint) {
    return morvalix::fail(ErrStale);
  }
  auto a = input(ctx, project_id);
  if (!a) return morvalix::fail(a.error());
  // The check above compared the job with the request; this one compares it with the repository as
  // it is now. Both are needed, as the tree may have changed since the page was shown.
  if (a->fingerprint != job->Fingerprint) return morvalix::fail(ErrStale);
  auto option = std::ranges::find_if(job->Result->options, [&](const spec::Option& o) { return o.size == req.size; });
  if (option == job->Result->options.end()) return morvalix::fail(selection("no option of size " + req.size));
  // Read once and used for both validations below, so that they judge by the same moment.
  const auto now = Now();
  // The chosen option is checked again as a whole, before the selection is applied to the team.
  if (auto r = validation::Recheck(a->project.path, a->input, *option, now); !r) return morvalix::fail(r.error());

  auto team = Data->ProjectTeam(ctx, project_id);
  if (!team) return morvalix::fail(team.error());
  auto profiles = Store.Profiles(ctx, project_id);
  if (!profiles) return morvalix::fail(profiles.error());
  auto selected = selectChanges(project_id, *option, team->team, *profiles, req.selections);
  if (!selected) return morvalix::fail(selected.error());
  // The check works on a copy, so the team that is written later is the selected one even if the
  // check alters its argument.
  store::Team checked = selected->team;
  // An empty code means that the team passed.
  if (auto code = store::teamcheck::ValidateV2(checked, {}, false); !code.empty()) {
    return morvalix::fail(selection("team check: " + code));
  }
  // Valid parts can still combine badly: a selection may take some fields and leave others, so the
  // finished team is checked and not just the option.
  if (!validation::Team(selected->team, a->input, now)) return morvalix::fail(selection("team not runnable"));
  // Trimmed before it is counted, so blanks at the ends neither use up the limit nor pass as a
  // name.
  std::string name = trimmed(req.template_name);
  // Counted in characters, as the request's schema counts it.
  if (text::rune_count(name) > kMaxTemplateName) return morvalix::fail(selection("template name too long"));

  // Made from the team as it was read, before the selections. The store can compare it with what
  // is there when the write takes place.
  auto expected = json_copy(team->team);
  if (!expected) return morvalix::fail(expected.error());
  store::suggestionstore::ApplyWrite w;
  // The option found above is an iterator into this job's result, so the job may be moved only now
  // that the option is no longer used.
  w.Job = std::move(*job);
  w.Expected = std::move(*expected);
  w.ExpectedProfiles = std::move(*profiles);
  w.Team = std::move(selected->team);
  w.Profiles = std::move(selected->profiles);
  w.TemplateName = std::move(name);
  return w;
}

// The template name may be empty here; the prepared write carries it along either way.
Result<spec::Applied> Service::Apply(const Context& ctx, const std::string& project_id, const ApplyRequest& req) {
  auto w = prepareApply(ctx, project_id, req);
  if (!w) return morvalix::fail(w.error());
  return Store.Apply(ctx, *w);
}

// Passes the same checks as Apply, so a template cannot be saved from a stale job or a team that
// is not runnable. The name is tested after the trimming, so one made of blanks is refused too.
Result<std::string> Service::SaveTemplate(const Context& ctx, const std::string& project_id, const ApplyRequest& req) {
  auto w = prepareApply(ctx, project_id, req);
  if (!w) return morvalix::fail(w.error());
  if (w->TemplateName.empty()) return morvalix::fail(selection("a template needs a name"));
  return Store.Template(ctx, *w);
}

Result<spec::Applied> Service::Undo(const Context& ctx, const std::string& project_id, const std::string& job_id) {
  // Looks the project up first, so an unknown project fails here and not as a missing job in the
  // store.
  if (auto p = project(ctx, project_id); !p) return morvalix::fail(p.error());
  return Store.Undo(ctx, project_id, job_id);
}

Result<std::vector<teamprofile::Profile>> Service::History(const Context& ctx, const std::string& project_id,
                                                           const std::string& worker_id) {
  // The profile list is asked for only after the project lookup has succeeded, as in Undo.
  if (auto p = project(ctx, project_id); !p) return morvalix::fail(p.error());
  return Store.History(ctx, project_id, worker_id);
}

Result<void> Service::Dismiss(const Context& ctx, const std::string& project_id, const std::string& fingerprint) {
  auto p = project(ctx, project_id);
  if (!p) return morvalix::fail(p.error());
  // The fingerprint is computed afresh and must equal the one sent. Someone who dismisses an old
  // page thus cannot silence the suggestion for a state they have not seen.
  auto pkg = evidence::Collect(ctx, p->path);
  if (!pkg) return morvalix::fail(pkg.error());
  if (fingerprint != pkg->fingerprint) return morvalix::fail(ErrStale);
  return Store.Dismiss(ctx, project_id, fingerprint);
}

Result<void> Service::Snooze(const Context& ctx, const std::string& project_id, const std::string& fingerprint) {
  // Takes the fingerprint from a complete View, so a failure while reading jobs, profiles or
  // estimates also stops the snooze. As in Dismiss, a fingerprint that has moved on is refused as
  // stale.
  auto v = View(ctx, project_id);
  if (!v) return morvalix::fail(v.error());
  if (fingerprint != v->current_fingerprint) return morvalix::fail(ErrStale);
  return Store.Snooze(ctx, project_id, fingerprint);
}

}  // namespace morvalix::teamsuggest
