/*
 * Writes flow records as JSON, reads them back, settles their status, masks secrets in them and
 * copies them. A Flow holds Steps and a Step may hold a further Flow, so writing, reading,
 * Resolve, redact and Clone all recurse through the subflow. Subflows, inputs and judgements hang
 * on shared pointers: redact swaps in new objects, while Resolve changes subflows in place, so a
 * copy that must not follow a later Resolve has to come from Clone. The writers and readers use
 * the same keys and must change together.
 */
#include "server/internal/flows/report/report.h"

#include <algorithm>
#include <cmath>

#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"

namespace morvalix::flows::report {

namespace {

// Secrets sorted longest first, so that a secret holding another is masked
// whole; the empty one masks nothing and is left out.
class Masker {
 public:
  explicit Masker(const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) {
      if (!s.empty()) secrets_.push_back(s);
    }
    // Equal lengths keep the caller's order. Given "abc" and "abcdef", the longer one goes first,
    // so "xabcdefx" becomes "x***x" and not "x***defx".
    std::stable_sort(secrets_.begin(), secrets_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }

  void mask(std::string& s) const {
    for (const auto& secret : secrets_) {
      std::size_t at = s.find(secret);
      if (at == std::string::npos) continue;
      std::string out;
      std::size_t from = 0;
      // Each search starts behind the last match, so the mask just added is not searched again for
      // the same secret. With "abc", the text "abc-abc abcab" matches at 0, 4 and 8 and ends as
      // "***-*** ***ab", the tail coming from the append after the loop.
      for (; at != std::string::npos; at = s.find(secret, from)) {
        out.append(s, from, at - from);
        out += kMask;
        from = at + secret.size();
      }
      out.append(s, from, std::string::npos);
      s = std::move(out);
    }
  }

  // Every string of the value: object values and list items at any depth;
  // keys stay as they are.
  void mask(json::Ordered& v) const {
    if (v.is_string()) {
      mask(v.get_ref<std::string&>());
    } else if (v.is_object() || v.is_array()) {
      // Iterating an object yields its values without the keys, which is why a key holding a
      // secret survives.
      for (auto& item : v) mask(item);
    }
  }

  // Defined further down, after reencoded, which it calls.
  void redact(Flow& flow) const;

 private:
  std::vector<std::string> secrets_;
};

// JSON has no number for NaN or infinity, so one such float at any depth rules out the whole
// value. Integers, strings, booleans and null pass.
bool finite_numbers(const json::Ordered& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_array() || v.is_object()) {
    for (const auto& item : v) {
      if (!finite_numbers(item)) return false;
    }
  }
  return true;
}

// The input as its JSON text reads back, or nothing when it has none.
std::optional<json::Ordered> reencoded(const json::Ordered& input) {
  if (!finite_numbers(input)) return std::nullopt;
  auto back = jsonread::parse(json::encode(input));
  if (!back) return std::nullopt;
  return std::move(*back);
}

// Works in place on the flow and its steps, but replaces what hangs on shared pointers instead of
// editing it.
void Masker::redact(Flow& flow) const {
  mask(flow.name);
  mask(flow.file);
  for (auto& a : flow.artifacts) mask(a.ref);
  // Names and artifacts are masked before this return, so a flow that never reached its steps is
  // covered too.
  if (!flow.steps) return;
  for (auto& step : *flow.steps) {
    mask(step.label);
    mask(step.file);
    mask(step.screenshot);
    mask(step.shot);
    // Inputs, judgements and subflows may be shared with other copies of the
    // record: each gets a masked copy of its own.
    if (step.input) {
      auto input = reencoded(*step.input);
      if (!input) {
        // Without a JSON text there is nothing to mask reliably, so the input goes altogether and
        // write then omits the member.
        step.input.reset();
      } else {
        // The flag hides the typed text even when it matches no known secret: "hello" with
        // "secret":true becomes "***". Only a boolean true counts; the string "true" leaves the
        // text to the ordinary masking below.
        if (step.command == "type" && input->is_object()) {
          auto secret = input->find("secret");
          if (secret != input->end() && secret->is_boolean() && secret->get<bool>()) (*input)["text"] = kMask;
        }
        mask(*input);
        step.input = std::make_shared<const json::Ordered>(std::move(*input));
      }
    }
    if (step.judgment) {
      // The whole judgement is copied, cost included, because the shared one is const; only the
      // reason differs afterwards.
      auto judgment = std::make_shared<Judgment>(*step.judgment);
      mask(judgment->reason);
      step.judgment = std::move(judgment);
    }
    if (step.subflow) {
      // This copy still shares its inner inputs, judgements and subflows with the old one; the
      // recursive call replaces those in turn.
      auto subflow = std::make_shared<Flow>(*step.subflow);
      redact(*subflow);
      step.subflow = std::move(subflow);
    }
  }
}

}  // namespace

void write(json::Writer& w, const Cost& v) {
  w.begin_object();
  w.key("amount").number(v.amount);
  w.member("currency", v.currency);
  w.member("input_tokens", v.input_tokens);
  w.member("output_tokens", v.output_tokens);
  w.end_object();
}

void write(json::Writer& w, const Judgment& v) {
  w.begin_object();
  w.member("passed", v.passed);
  w.member("reason", v.reason);
  if (v.cost) {
    w.key("cost");
    write(w, *v.cost);
  }
  w.end_object();
}

void write(json::Writer& w, const Artifact& v) {
  w.begin_object();
  w.member("ref", v.ref);
  w.end_object();
}

void write(json::Writer& w, const Step& v) {
  w.begin_object();
  w.member("command", v.command);
  if (!v.label.empty()) w.member("label", v.label);
  w.member("status", v.status);
  w.member("duration_ms", v.duration_ms);
  if (!v.code.empty()) w.member("error_code", v.code);
  // The input goes out as a JSON value of its own, not as a quoted string.
  if (v.input) w.key("input").value(*v.input);
  if (v.optional) w.member("optional", true);
  if (!v.file.empty()) w.member("file", v.file);
  if (v.line != 0) w.member("line", v.line);
  if (v.column != 0) w.member("column", v.column);
  if (!v.screenshot.empty()) w.member("screenshot", v.screenshot);
  if (!v.shot.empty()) w.member("shot", v.shot);
  if (v.judgment) {
    w.key("judgment");
    write(w, *v.judgment);
  }
  if (v.subflow) {
    w.key("subflow");
    // Recurses into the Flow overload, so a subflow has the same shape as a top-level flow, null
    // "steps" included.
    write(w, *v.subflow);
  }
  w.end_object();
}

void write(json::Writer& w, const Flow& v) {
  w.begin_object();
  write_members(w, v);
  w.end_object();
}

void write_members(json::Writer& w, const Flow& v) {
  w.member("file", v.file);
  w.member("name", v.name);
  w.member("status", v.status);
  w.member("duration_ms", v.duration_ms);
  if (!v.code.empty()) w.member("error_code", v.code);
  if (v.line != 0) w.member("line", v.line);
  if (v.column != 0) w.member("column", v.column);
  w.key("steps");
  // Null and [] say different things: the steps were never reached, or the file has none.
  if (!v.steps) {
    w.null();
  } else {
    w.begin_array();
    for (const auto& s : *v.steps) write(w, s);
    w.end_array();
  }
  if (!v.artifacts.empty()) {
    w.key("artifacts").begin_array();
    for (const auto& a : v.artifacts) write(w, a);
    w.end_array();
  }
}

namespace {

using jsonread::Null;
using jsonread::ObjectReader;
using jsonread::Unknown;

// A missing or null member becomes the empty string, the very value for which write leaves
// optional texts out, so both directions agree.
std::string text(ObjectReader& r, std::string_view key) { return r.get_or<std::string>(key, "", Null::absent); }

// As in the other readers here, the fields are filled first and finish decides at the end: if it
// reports an error, the partly filled record is dropped.
Result<Cost> read_cost(const json::Ordered& v) {
  ObjectReader r(v, "cost", Unknown::ignore);
  Cost c;
  c.amount = r.get_or<double>("amount", 0, Null::absent);
  c.currency = text(r, "currency");
  c.input_tokens = r.get_or<std::int64_t>("input_tokens", 0, Null::absent);
  c.output_tokens = r.get_or<std::int64_t>("output_tokens", 0, Null::absent);
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return c;
}

Result<Judgment> read_judgment(const json::Ordered& v) {
  ObjectReader r(v, "judgment", Unknown::ignore);
  Judgment j;
  j.passed = r.get_or<bool>("passed", false, Null::absent);
  j.reason = text(r, "reason");
  j.cost = r.record("cost", read_cost);
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return j;
}

Result<Artifact> read_artifact(const json::Ordered& v) {
  ObjectReader r(v, "artifact", Unknown::ignore);
  Artifact a;
  a.ref = text(r, "ref");
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return a;
}

Result<Step> read_step(const json::Ordered& v) {
  ObjectReader r(v, "step", Unknown::ignore);
  Step s;
  s.command = text(r, "command");
  s.label = text(r, "label");
  s.status = text(r, "status");
  s.duration_ms = r.get_or<std::int64_t>("duration_ms", 0, Null::absent);
  s.code = text(r, "error_code");
  // Copies the input, so the step does not depend on the lifetime of the parsed document.
  if (const json::Ordered* in = r.find("input")) s.input = std::make_shared<const json::Ordered>(*in);
  s.optional = r.get_or<bool>("optional", false, Null::absent);
  s.file = text(r, "file");
  s.line = r.get_or<int>("line", 0, Null::absent);
  s.column = r.get_or<int>("column", 0, Null::absent);
  s.screenshot = text(r, "screenshot");
  s.shot = text(r, "shot");
  if (auto j = r.record("judgment", read_judgment)) s.judgment = std::make_shared<const Judgment>(std::move(*j));
  // Calls back into read, which reads its steps through this function, so nesting is followed to
  // any depth.
  if (auto f = r.record("subflow", read)) s.subflow = std::make_shared<Flow>(std::move(*f));
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return s;
}

}  // namespace

// Statuses and codes are taken as plain text and not compared with the known constants.
Result<Flow> read(const json::Ordered& v) {
  ObjectReader r(v, "flow", Unknown::ignore);
  Flow f;
  f.file = text(r, "file");
  f.name = text(r, "name");
  f.status = text(r, "status");
  f.duration_ms = r.get_or<std::int64_t>("duration_ms", 0, Null::absent);
  f.code = text(r, "error_code");
  f.line = r.get_or<int>("line", 0, Null::absent);
  f.column = r.get_or<int>("column", 0, Null::absent);
  // Stays optional, so absent steps remain distinct from an empty list; absent artifacts simply
  // leave the default empty list.
  f.steps = r.records("steps", read_step, Null::absent);
  if (auto a = r.records("artifacts", read_artifact, Null::absent)) f.artifacts = std::move(*a);
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return f;
}

std::string encode(const Flow& v) {
  json::Writer w;
  write(w, v);
  return w.take();
}

void Resolve(Flow& flow) {
  // Carries over a failure from before the steps, which no step would show. Any other earlier
  // status is replaced below.
  bool failed = flow.status == kFailed;
  bool pending = false;
  if (flow.steps) {
    for (auto& step : *flow.steps) {
      if (step.subflow) {
        // The subflow must be settled first, since the run step takes its status and code from it
        // and is then judged like any other step.
        Resolve(*step.subflow);
        step.status = step.subflow->status;
        step.code = step.subflow->code;
      }
      if (step.status == kAwaitingJudgement) pending = true;
      if (!step.optional && (step.status == kFailed || step.status == kUnsupported)) {
        failed = true;
        // Later failures overwrite earlier ones: assertion_failed followed by element_not_found
        // leaves element_not_found.
        flow.code = step.code;
      }
    }
  }
  // An open check outranks a failure, but the code set above stays, so a flow can await judgement
  // with assertion_failed as its code.
  flow.status = pending ? kAwaitingJudgement : failed ? kFailed : kPassed;
}

// The secrets are sorted once, and the same Masker serves all nested subflows.
void Redact(Flow& flow, const std::vector<std::string>& secrets) { Masker(secrets).redact(flow); }

Flow Clone(const Flow& flow) {
  // Copies both lists by value but only the pointers inside the steps; the loop then gives each
  // subflow its own object, so a later Resolve of the source does not reach the copy.
  Flow out = flow;
  if (out.steps) {
    for (auto& step : *out.steps) {
      if (step.subflow) step.subflow = std::make_shared<Flow>(Clone(*step.subflow));
    }
  }
  return out;
}

}  // namespace morvalix::flows::report
