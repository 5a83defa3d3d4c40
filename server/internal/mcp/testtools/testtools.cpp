/*
 * Answers questions about a project's flow tests and API tests and their past runs, without
 * running a test. handle checks the arguments, fills in the default limit, finds the chat's
 * project and passes on to list, runs or run. The first two gather a flow part and an API part, as
 * kind selects, and give up at the first part that fails; run looks one id up in the flow history
 * and then in the API history. Refusals go back as results that hold a code.
 */
#include "server/internal/mcp/testtools/testtools.h"

#include "common/jsonread/reader.h"
#include "common/time/time.h"
#include "server/internal/flows/service/service.h"
#include "server/internal/mcp/chatops/chatops.h"

namespace morvalix::mcp::testtools {
namespace {

using Value = json::Value;

constexpr std::string_view kDescription =
    "Read this project's flow tests and API tests. list shows names/files/latest results; runs shows recent runs "
    "(optional test: flow file or API test key). run requires run_id and returns steps/errors. kind optionally "
    "selects flow or api; limit defaults to 20 (1..100). Does not execute tests.";

constexpr std::string_view kSchema =
    R"({"type":"object","required":["action"],"additionalProperties":false,"properties":{"action":{"type":"string","enum":["list","runs","run"]},"test":{"type":"string"},"run_id":{"type":"string"},"kind":{"type":"string","enum":["flow","api"]},"limit":{"type":"integer","minimum":1,"maximum":100}}})";

struct input {
  std::string action;
  std::string test;
  std::string run_id;
  std::string kind;
  // Zero means not given; handle replaces it with the default before use.
  std::int64_t limit = 0;
  static void read(jsonread::ObjectReader& r, input& out) {
    if (auto v = r.opt<std::string>("action")) out.action = *v;
    if (auto v = r.opt<std::string>("test")) out.test = *v;
    if (auto v = r.opt<std::string>("run_id")) out.run_id = *v;
    if (auto v = r.opt<std::string>("kind")) out.kind = *v;
    if (auto v = r.opt<std::int64_t>("limit")) out.limit = *v;
  }
};

// An error result with a code of this tool's own.
tool::Result coded(std::string_view code) {
  tool::Result r = tool::Text(json::encode(Value{{"code", code}}));
  r.IsError = true;
  return r;
}

tool::Result flowStorage() { return coded("flow_storage_error"); }
tool::Result apiInternal() { return coded(apitool::ErrInternal.text); }

template <class T>
Value generic(const T& v) {
  return chatops::detail::generic(apitool::to_json(v));
}

template <class T>
Value array(const std::vector<T>& items) {
  Value out = Value::array();
  for (const T& item : items) out.push_back(generic(item));
  return out;
}

// An empty kind passes both this test and the next, so a call that names none gets both sides.
bool wantsFlows(const input& in) { return in.kind != "api"; }
bool wantsAPI(const input& in) { return in.kind != "flow"; }

namespace fl = ::morvalix::flows;

// A flow error of the flow side as its code; what is not a flow refusal is
// the storage's.
tool::Result flowError(const Error& err) {
  if (err.is(fl::history::ErrNotFound)) return coded(fl::history::ErrNotFound.text);
  return flowStorage();
}

Value summary(const fl::history::Run& r) {
  return Value{{"error_code", r.code}, {"file", r.source},     {"name", r.name},
               {"platform", r.platform}, {"run_id", r.id}, {"started_at", timefmt::rfc3339_nano(r.started_at)},
               {"status", r.status}};
}

Value summaries(const std::vector<fl::history::Run>& runs) {
  Value out = Value::array();
  for (const auto& r : runs) out.push_back(summary(r));
  return out;
}

morvalix::Result<Value> flowTests(const Context& ctx, const tool::Call& call, const store::Project& p) {
  auto listed = call.Flows->Listing(ctx, p.id);
  if (!listed) return fail(listed.error());
  Value out = Value::array();
  for (const auto& f : listed->flows) {
    json::Writer w;
    w.begin_array();
    for (const auto& e : f.errors) fl::service::write(w, e);
    w.end_array();
    out.push_back(Value{{"errors", chatops::detail::generic(w.str())},
                        {"file", f.file},
                        {"latest", summaries(f.latest)},
                        {"name", f.name}});
  }
  return out;
}

morvalix::Result<Value> apiTests(const Context& ctx, const tool::Call& call, const store::Project& p) {
  auto listed = call.HTTP->List(ctx, apitool::Project{.id = p.id, .root = p.path, .env_root = ""});
  if (!listed) return fail(listed.error());
  // The list arrives encoded and is decoded here. If that fails, the caller sees the internal code
  // and not the decoding error.
  auto l = apitool::read_list(*listed);
  if (!l) return fail(apitool::make_error(apitool::ErrInternal));
  auto latest = call.APIHistory->Latest(ctx, p.id);
  if (!latest) return fail(latest.error());
  // Joins the files, environments and failures just listed with the latest stored results, so both
  // reads must succeed before there are rows.
  return array(apitool::history::TestList(l->files, l->envs, l->failures, *latest).tests);
}

tool::Result list(const Context& ctx, const tool::Call& call, const store::Project& p, const input& in) {
  Value out = Value::object();
  if (wantsFlows(in)) {
    // A missing service is an error only for a side that was asked for: with kind api the flow
    // service may be absent.
    if (!call.Flows) return flowStorage();
    auto flows = flowTests(ctx, call, p);
    if (!flows) return flowError(flows.error());
    out["flows"] = chatops::Safe(*flows);
  }
  if (wantsAPI(in)) {
    if (!call.HTTP || !call.APIHistory) return apiInternal();
    auto tests = apiTests(ctx, call, p);
    if (!tests) return chatops::Result(tests.error());
    out["api"] = std::move(*tests);
  }
  return chatops::Result(out);
}

tool::Result runs(const Context& ctx, const tool::Call& call, const store::Project& p, const input& in) {
  Value out = Value::object();
  if (wantsFlows(in)) {
    if (!call.Flows) return flowStorage();
    // The same test text serves as the flow file here and as the API test key below. Each side
    // gets the full limit, so without a kind a limit of 20 asks for up to 20 flow runs and 20 API
    // runs.
    auto page = call.Flows->Runs(ctx, fl::history::Filter{.project = p.id, .file = in.test, .platform = "",
                                                          .limit = in.limit, .offset = 0});
    if (!page) return flowError(page.error());
    out["flows"] = chatops::Safe(summaries(*page));
  }
  if (wantsAPI(in)) {
    if (!call.APIHistory) return apiInternal();
    auto page = call.APIHistory->List(
        ctx, apitool::history::Query{.project = p.id, .key = in.test, .env = "", .limit = in.limit, .offset = 0});
    if (!page) return chatops::Result(page.error());
    // The list leaves the results out to stay short; the run action returns a single run without
    // this cut.
    for (auto& run : page->runs) run.result.reset();
    out["api"] = array(page->runs);
  }
  return chatops::Result(out);
}

tool::Result run(const Context& ctx, const tool::Call& call, const store::Project& p, const input& in) {
  // A flow id unknown to the flow history may still be an API run's, unless
  // the call asked for flows alone.
  if (in.kind != "api" && call.Flows) {
    auto got = call.Flows->Get(ctx, in.run_id);
    if (got) {
      // Get searches by id alone, so the project is compared afterwards. A run of another project
      // gives the same code as an unknown one and ends the lookup; the API history is not tried.
      if (got->project_id != p.id) return coded(fl::history::ErrNotFound.text);
      return chatops::Result(chatops::detail::generic(fl::history::encode(*got)));
    }
    // Only a not found lets the search go on. Another failure stops it, since the id might be a
    // flow run after all.
    if (!got.error().is(fl::history::ErrNotFound)) return flowError(got.error());
    if (in.kind == "flow") return coded(fl::history::ErrNotFound.text);
  } else if (in.kind == "flow") {
    // Without the flow service a lookup for flows alone cannot be answered; with no kind given,
    // the code goes on to the API history instead.
    return flowStorage();
  }
  if (!call.APIHistory) return apiInternal();
  auto got = call.APIHistory->Get(ctx, p.id, in.run_id);
  if (!got) return chatops::Result(got.error());
  return chatops::Result(generic(*got));
}

morvalix::Result<tool::Result> handle(const Context& ctx, const tool::Call& call, std::string_view raw) {
  auto in = chatops::Decode<input>(raw);
  if (!in) return chatops::Result(in.error());
  const bool known = in->action == "list" || in->action == "runs" || in->action == "run";
  // Repeats the schema's bounds in code. A limit of 0 passes because it is the mark for not given,
  // while -1 is refused.
  if (!known || (in->kind != "" && in->kind != "flow" && in->kind != "api") || in->limit < 0 ||
      in->limit > kMaxLimit || (in->action == "run" && in->run_id.empty())) {
    return chatops::Result(Error(tool::ErrInvalid));
  }
  if (in->limit == 0) in->limit = kDefaultLimit;
  auto p = chatops::Project(ctx, call);
  if (!p) return chatops::Result(p.error());
  if (in->action == "list") return list(ctx, call, *p, *in);
  if (in->action == "runs") return runs(ctx, call, *p, *in);
  return run(ctx, call, *p, *in);
}

}  // namespace

const tool::Definition& Definition() {
  static const tool::Definition d = [] {
    tool::Definition def = tool::Define("tests", std::string(kDescription), kSchema, handle);
    // Tells the client that the tool changes nothing. It is set inside the lambda because d is
    // constant once built.
    def.Annotations = {{"readOnlyHint", true}};
    return def;
  }();
  return d;
}

}  // namespace morvalix::mcp::testtools
