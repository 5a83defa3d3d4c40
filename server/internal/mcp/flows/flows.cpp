/*
 * Turns four agent tool calls into calls on the flow service and shapes what comes back. A handler
 * decodes its raw JSON arguments, checks that the call has a flow service and calls it, except for
 * the guide, which needs neither. Running and judging both end in the same answer step, which
 * sends the run and a picture for each question still open, so an agent can go from one to the
 * other until none is left. Service errors pass through Filter on the way out.
 */
#include "server/internal/mcp/flows/flows.h"

#include <openssl/evp.h>

#include <string>

#include "server/internal/flows/flowfile/format/format.h"
#include "server/internal/flows/service/service.h"
#include "server/internal/mcp/chatops/chatops.h"

namespace morvalix::mcp::flows {
namespace {

namespace fl = ::morvalix::flows;

constexpr std::string_view kCheatSheetDescription =
    "Read this before writing, validating or running .halvorek/tests/*.yaml flows.";
constexpr std::string_view kValidateDescription =
    "Validate a flow YAML or .halvorek/tests/ path. Returns errors with machine code and line/column. Read "
    "test_cheat_sheet first.";
// The agent reads this text as its instructions for the tool. The flow tests pin its first
// sentence, so a change there needs a change in the test too.
constexpr std::string_view kRunDescription =
    "Run a validated flow in its own owned browser tab (60s maximum). Read test_cheat_sheet first. Resolve every "
    "awaiting_judgement question with test_judge after inspecting the returned PNG; fix YAML and run again on "
    "failure. platform is required; only web is implemented.";
constexpr std::string_view kJudgeDescription =
    "Record the agent's decision for a pending check. Another chat or terminal cannot judge this run; unanswered "
    "checks never pass. step is a one-based path, such as 3 or 2.1.";

constexpr std::string_view kCheatSheetSchema = R"({"type":"object","properties":{},"additionalProperties":false})";
// Shared by test_validate and test_run, so a flow that was validated can be run with the same
// arguments. oneOf asks for exactly one of path and yaml.
constexpr std::string_view kInputSchema =
    R"({"type":"object","properties":{"path":{"type":"string"},"yaml":{"type":"string"},"platform":{"type":"string","enum":["web","ios","android"]},"env":{"type":"object","additionalProperties":{"type":"string"}},"device_id":{"type":"string"}},"oneOf":[{"required":["path"]},{"required":["yaml"]}],"additionalProperties":false})";
constexpr std::string_view kJudgeSchema =
    R"({"type":"object","properties":{"run_id":{"type":"string"},"step":{"type":"string"},"status":{"enum":["passed","failed"]},"reason":{"type":"string","minLength":1,"maxLength":2048}},"required":["run_id","step","status","reason"],"additionalProperties":false})";

// The codes that reach the agent as they are.
constexpr std::string_view kPassed[] = {
    "flows_unavailable", "flow_not_owner",   "flow_busy",       "flow_not_found",
    "flow_schema_invalid", "unsupported_on_platform", "flow_exists", "flow_not_running",
    "flow_storage_error", "flow_parse_error", "env_missing",     "flow_cancelled",
};

// Base64 writes 4 characters for each started group of 3 bytes, so 21 bytes need 4 * (23 / 3) = 28
// and empty input needs 0. EVP_EncodeBlock also writes a closing NUL, which lands on the string's
// own terminator, and returns the length without it.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Reads the arguments of test_validate and test_run. path and yaml are both handed on as decoded;
// nothing here chooses between them.
morvalix::Result<fl::source::Input> decode_input(std::string_view raw) {
  fl::source::Input in;
  json::Value env;
  auto r = tool::DecodeInto(raw, {{"path", &in.path},
                                  {"yaml", &in.yaml},
                                  {"platform", &in.platform},
                                  {"env", &env},
                                  {"device_id", &in.device_id}});
  if (!r) return fail(r.error());
  // env is decoded as a plain JSON value first because its keys are free. Left out, it stays null
  // and in.env stays empty; an array, or a value such as 1 in place of "1", makes the whole call
  // invalid.
  if (!env.is_null()) {
    if (!env.is_object()) return fail(Error(tool::ErrInvalid));
    for (const auto& [k, v] : env.items()) {
      if (!v.is_string()) return fail(Error(tool::ErrInvalid));
      in.env[k] = v.get<std::string>();
    }
  }
  return in;
}

// The run as JSON, then for each open question its step and picture name
// and the PNG itself.
morvalix::Result<tool::Result> answer(const Context& ctx, const tool::Call& call, const fl::history::Run& run) {
  tool::Result r = tool::Text(fl::history::encode(run));
  // Each question adds two blocks, text and then image, so two questions give 1 + 2 * 2 = 5
  // blocks. One picture that cannot be read fails the whole answer, though the run or the decision
  // has already taken place in the service.
  for (const auto& q : run.questions) {
    auto png = call.Flows->Screenshot(ctx, run.id, q.screenshot);
    if (!png) return fail(Filter(png.error()));
    r.Content.push_back(tool::Content{"text", q.step + ": " + q.screenshot, "", ""});
    r.Content.push_back(tool::Content{"image", "", base64(*png), "image/png"});
  }
  return r;
}

morvalix::Result<tool::Result> cheat_sheet(const Context&, const tool::Call&, std::string_view) {
  return tool::Text(std::string(fl::flowfile::format::CheatSheet()));
}

morvalix::Result<tool::Result> validate(const Context& ctx, const tool::Call& call, std::string_view raw) {
  auto in = decode_input(raw);
  if (!in) return fail(in.error());
  // Checked after decoding, so malformed arguments are reported as invalid even when the call has
  // no flow service.
  if (!call.Flows) return fail(Error(ErrUnavailable));
  // Faults in the flow are a successful tool result with valid set to false; only bad arguments or
  // a missing service make the call itself fail.
  const auto errors = call.Flows->Validate(ctx, call.Scope, *in);
  json::Writer w;
  w.begin_object().key("errors").begin_array();
  for (const auto& e : errors) fl::flowfile::write(w, e);
  w.end_array().member("valid", errors.empty()).end_object();
  return tool::Text(w.take());
}

morvalix::Result<tool::Result> run(const Context& ctx, const tool::Call& call, std::string_view raw) {
  auto in = decode_input(raw);
  if (!in) return fail(in.error());
  if (!call.Flows) return fail(Error(ErrUnavailable));
  // The run record comes back beside the error, so its id is at hand even when the run failed.
  auto [record, err] = call.Flows->Run(ctx, call.Scope, *in);
  std::optional<Error> run_err;
  if (!err) run_err = err.error();
  // Record is called for failed runs too and is given the run's error. That error comes back as
  // its own failure, which is how a code such as flow_busy reaches the agent without a separate
  // check here.
  if (auto rec = chatops::Record(ctx, call, "test", record.id, run_err); !rec) return fail(Filter(rec.error()));
  return answer(ctx, call, record);
}

morvalix::Result<tool::Result> judge(const Context& ctx, const tool::Call& call, std::string_view raw) {
  fl::history::Decision d;
  auto r = tool::DecodeInto(raw, {{"run_id", &d.run_id}, {"step", &d.step}, {"status", &d.status}, {"reason", &d.reason}});
  if (!r) return fail(r.error());
  if (!call.Flows) return fail(Error(ErrUnavailable));
  auto judged = call.Flows->Judge(ctx, call.Scope, d);
  if (!judged) return fail(Filter(judged.error()));
  // The service returns the run after the decision, so the answer shows the questions that run
  // still lists.
  return answer(ctx, call, *judged);
}

}  // namespace

Error Filter(const Error& err) {
  if (err.is(tool::ErrInvalid)) return err;
  if (fl::flowfile::as_error(err) != nullptr) return err;
  // Matching by sentinel lets a coded error through even when its message is not the bare code.
  // The loop after it covers the reverse case, where the message is a code but no sentinel says
  // so.
  for (const Sentinel* s : err.sentinels()) {
    for (auto code : kPassed) {
      if (s->text == code) return err;
    }
  }
  for (auto code : kPassed) {
    if (err.message() == code) return err;
  }
  // Texts such as "database is locked" end here and are replaced, so internal details stay out of
  // the agent's answer.
  return Error(fl::service::ErrStorage);
}

const tool::Definition& CheatSheet() {
  // A local static is built by the first caller, with other threads waiting, and the returned
  // reference stays valid afterwards.
  static const tool::Definition d =
      tool::Define("test_cheat_sheet", std::string(kCheatSheetDescription), kCheatSheetSchema, cheat_sheet);
  return d;
}

const tool::Definition& Validate() {
  static const tool::Definition d =
      tool::Define("test_validate", std::string(kValidateDescription), kInputSchema, validate);
  return d;
}

const tool::Definition& Run() {
  static const tool::Definition d = tool::Define("test_run", std::string(kRunDescription), kInputSchema, run);
  return d;
}

const tool::Definition& Judge() {
  static const tool::Definition d = tool::Define("test_judge", std::string(kJudgeDescription), kJudgeSchema, judge);
  return d;
}

}  // namespace morvalix::mcp::flows
