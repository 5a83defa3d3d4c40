/*
 * Decodes a delivery into a Command, encodes a Command back to JSON, and answers what the receipt
 * logic asks about one. read_command picks a reader by the "kind" member; receipt_valid,
 * run_table_key and encode_command then visit the variant, with one lambda per alternative.
 * Reading checks the form only, and receipt_valid is the separate step that looks for empty ids
 * and the like. A new kind needs an entry in kKinds, a branch in read_command and a lambda in each
 * visit.
 */
#include "common/contract/commands.h"

#include <array>

#include "common/contract/wire.h"

namespace morvalix::contract {

using jsonread::ObjectReader;
using jsonread::Unknown;

namespace {
// Indexed by the numeric value of Status, so the order must follow the enum, and kStatusVariants
// must stay in step with it.
constexpr std::array<std::string_view, 3> kStatus = {"ok", "unknown_run", "invalid"};
constexpr std::array<std::string_view, 3> kStatusVariants = {"Ok", "UnknownRun", "Invalid"};
// Indexed by Command::index(), so the order must match the variant's alternatives: a Command
// holding alternative 1 is named run.cancel. An entry out of place gives the wrong name without a
// compile error.
constexpr std::array<std::string_view, 8> kKinds = {"run.start",     "run.cancel",   "providers.refresh",
                                                    "permission.respond", "memory.suggest", "team.suggest",
                                                    "agent.brief",   "verify.run"};

// Joins several lambdas into one visitor; the using line makes all their call operators compete in
// overload resolution. As no lambda here is generic, an alternative without one fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::string_view name(Status s) { return kStatus[static_cast<std::size_t>(s)]; }
std::string_view variant_name(Status s) { return kStatusVariants[static_cast<std::size_t>(s)]; }

// The match is exact and case-sensitive, and the position found becomes the enum value: "invalid"
// is at index 2 and gives static_cast<Status>(2).
Result<Status> parse_status(std::string_view s) {
  for (std::size_t i = 0; i < kStatus.size(); ++i) {
    if (kStatus[i] == s) return static_cast<Status>(i);
  }
  return fail(Error("unknown status " + wire::quoted(s)).also(jsonread::ErrRecord));
}

std::string_view command_kind(const Command& c) { return kKinds[c.index()]; }

Result<Command> read_command(const json::Ordered& v) {
  if (!v.is_object()) return fail(Error("delivery is not an object").also(jsonread::ErrRecord));
  const auto k = v.find("kind");
  if (k == v.end()) return fail(Error("delivery: kind: missing").also(jsonread::ErrRecord));
  if (!k->is_string()) return fail(Error("delivery: kind: want string").also(jsonread::ErrRecord));
  // A reference into v, not a copy. The check above must come first, because get_ref needs the
  // value to be a string.
  const std::string& kind = k->get_ref<const std::string&>();
  // Lifts a reader's Result<T> into a Result<Command>. run.start cannot use it, because the
  // variant holds a RunStart through a unique_ptr, which also makes Command move-only.
  auto wrap = [&]<class T>(Result<T> r) -> Result<Command> {
    if (!r) return fail(r.error());
    return Command(std::move(*r));
  };
  if (kind == "run.start") {
    auto r = read_run_start(v);
    if (!r) return fail(r.error());
    return Command(std::make_unique<RunStart>(std::move(*r)));
  }
  if (kind == "run.cancel") {
    ObjectReader r(v, "run.cancel", Unknown::ignore);
    RunCancel c;
    c.run_id = r.req<std::string>("run_id");
    if (auto d = r.finish(); !d) return fail(d.error());
    return Command(std::move(c));
  }
  if (kind == "providers.refresh") return Command(ProvidersRefresh{});
  if (kind == "permission.respond") {
    ObjectReader r(v, "permission.respond", Unknown::ignore);
    PermissionRespond p;
    p.run_id = r.req<std::string>("run_id");
    p.request_id = r.req<std::string>("request_id");
    auto d = r.req<std::string>("decision");
    // The decision is parsed only when all three members were read, so a missing one is not
    // reported a second time as a bad value. A parse failure goes through r so that finish()
    // returns it with the record's context.
    if (r.ok()) {
      auto decision = parse_decision(d);
      if (!decision) {
        r.fail("decision", decision.error());
      } else {
        p.decision = *decision;
      }
    }
    if (auto done = r.finish(); !done) return fail(done.error());
    return Command(std::move(p));
  }
  if (kind == "memory.suggest") return wrap(read_memory_suggest(v));
  if (kind == "team.suggest") return wrap(read_team_suggest(v));
  if (kind == "agent.brief") return wrap(read_agent_brief(v));
  if (kind == "verify.run") return wrap(read_verify_run(v));
  return fail(Error("delivery: unknown kind " + wire::quoted(kind)).also(jsonread::ErrRecord));
}

// A null RunStart counts as invalid. ProvidersRefresh has nothing to check and passes.
bool receipt_valid(const Command& c) {
  return std::visit(Overloaded{
                        [](const std::unique_ptr<RunStart>& s) { return s && s->valid(); },
                        [](const RunCancel& r) { return !r.run_id.empty(); },
                        [](const ProvidersRefresh&) { return true; },
                        [](const PermissionRespond& p) { return !p.run_id.empty() && !p.request_id.empty(); },
                        [](const MemorySuggest& m) { return m.valid(); },
                        [](const TeamSuggest& t) { return t.valid(); },
                        [](const AgentBrief& b) { return b.valid(); },
                        [](const VerifyRun& v) { return v.valid(); },
                    },
                    c);
}

// A cancel or a permission answer yields the key of the run it addresses, the same one its
// run.start gives. The prefixes keep equal task ids of different kinds apart: task 7 becomes
// team-suggest:7, brief:7 or verify:7. An empty string means the command has no key.
std::string run_table_key(const Command& c) {
  return std::visit(Overloaded{
                        [](const std::unique_ptr<RunStart>& s) { return s ? s->run_id : std::string(); },
                        [](const RunCancel& r) { return r.run_id; },
                        [](const ProvidersRefresh&) { return std::string(); },
                        [](const PermissionRespond& p) { return p.run_id; },
                        [](const MemorySuggest&) { return std::string(); },
                        [](const TeamSuggest& t) { return "team-suggest:" + t.task_id; },
                        [](const AgentBrief& b) { return "brief:" + b.task_id; },
                        [](const VerifyRun& v) { return "verify:" + v.task_id; },
                    },
                    c);
}

// team.suggest is tested first, so for it even unknown_run fails the suggestion and does not
// interrupt a run, as does any other text but "ok". For the remaining kinds unknown_run
// interrupts, while invalid matters only to run.start: run.cancel with invalid has no effect.
ReceiptEffect receipt_effect(std::string_view kind, std::string_view status) {
  if (kind == "team.suggest") return status == "ok" ? ReceiptEffect::none : ReceiptEffect::fail_team_suggestion;
  if (status == "unknown_run") return ReceiptEffect::interrupt_run;
  if (kind == "run.start" && status == "invalid") return ReceiptEffect::fail_run_start;
  return ReceiptEffect::none;
}

Result<std::string> encode_command(const Command& c) {
  // Commands go out through the server's encoder, which escapes HTML.
  json::Writer w(true);
  // Starts as success; only the writers that can fail assign to it.
  Result<void> r;
  std::visit(Overloaded{
                 [&](const std::unique_ptr<RunStart>& s) {
                   if (s) write(w, *s);
                 },
                 [&](const RunCancel& x) {
                   w.begin_object();
                   if (!x.cid.empty()) w.member("cid", x.cid);
                   w.member("kind", "run.cancel").member("run_id", x.run_id).end_object();
                 },
                 [&](const ProvidersRefresh& x) {
                   w.begin_object();
                   if (!x.cid.empty()) w.member("cid", x.cid);
                   w.member("kind", "providers.refresh").end_object();
                 },
                 [&](const PermissionRespond& x) {
                   w.begin_object();
                   if (!x.cid.empty()) w.member("cid", x.cid);
                   w.member("kind", "permission.respond").member("run_id", x.run_id);
                   w.member("request_id", x.request_id).member("decision", name(x.decision)).end_object();
                 },
                 [&](const MemorySuggest& x) { r = write(w, x); },
                 [&](const TeamSuggest& x) { r = write(w, x); },
                 [&](const AgentBrief& x) { write(w, x); },
                 [&](const VerifyRun& x) { write(w, x); },
             },
             c);
  // Checked before the emptiness test, since a failed TeamSuggest leaves the writer empty too and
  // its real error would be hidden. Past this point an empty writer means a null RunStart, which
  // wrote nothing.
  if (!r) return fail(r.error().wrap("encode command"));
  if (w.str().empty()) return fail("encode command: empty run start");
  return w.take();
}

}  // namespace morvalix::contract
