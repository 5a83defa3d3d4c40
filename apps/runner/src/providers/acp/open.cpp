// The pure steps of opening and ending an ACP turn: the initialize params,
// error and stop-reason codes, usage, the configuration changes a run asks
// for, and the refusal of the requests the runner does not serve.
#include <cctype>

#include "apps/runner/src/providers/acp/session.h"
#include "apps/runner/src/providers/members.h"
#include "apps/runner/src/runlog/runlog.h"
#include "common/buildinfo/buildinfo.h"
#include "common/text/text.h"

namespace morvalix::runner::providers::acp {

namespace {

using providers::at;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of non-ASCII text can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Reads a token count; a missing member, a negative number, a fraction or a string gives none, so
// 0 stays distinct from "not reported". Unsigned is tried first so that values beyond the signed
// range are not read through int64.
std::optional<std::uint64_t> count(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// Declares no file or terminal service, in line with refuse(), which answers the agent's requests
// with an error. Enabling one here needs a handler first.
json::Value initialize_params() {
  return {{"protocolVersion", 1},
          {"clientCapabilities",
           {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}},
            {"terminal", false},
            {"session", {{"compaction", json::Value::object()}}}}},
          {"clientInfo", {{"name", "halvorek"}, {"version", buildinfo::Version()}}}};
}

// The numeric code decides first, then words in the lowered message. Sign-in words are tested
// before quota words, so "Rate limit reached, login for more" gives auth_required, while "Rate
// limit reached" alone gives quota_exceeded.
std::string error_code(const json::Value& error) {
  const auto& code = at(error, "code");
  if (code.is_number_integer() && code.get<std::int64_t>() == kAuthRequiredCode) return "auth_required";
  const auto& m = at(error, "message");
  if (!m.is_string()) return "provider_error";
  const std::string message = lower(m.get<std::string>());
  if (contains(message, "auth") || contains(message, "login")) return "auth_required";
  for (std::string_view w : {"credit", "quota", "usage limit", "rate limit"}) {
    if (contains(message, w)) return "quota_exceeded";
  }
  return "provider_error";
}

contract::Failure failed(std::string code, const json::Value& error) {
  contract::Failure f{std::move(code), std::nullopt};
  if (const auto& m = at(error, "message"); m.is_string()) {
    std::string d = m.get<std::string>();
    // resize counts bytes, so the character limit is first turned into a byte offset. The offset
    // must not exceed the size, or resize would pad the detail with null bytes.
    d.resize(text::rune_offset(d, kErrorDetailChars));
    f.detail = std::move(d);
  }
  return f;
}

// Only "end_turn" yields an outcome without a failure. A reason not listed here is kept as the
// failure's detail, so it can still be identified.
lifecycle::Outcome stop(const std::string& reason) {
  if (reason == "end_turn") return {};
  if (reason == "refusal") return {contract::Failure{"refusal", std::nullopt}};
  if (reason == "cancelled") return {contract::Failure{"cancelled", std::nullopt}};
  if (reason == "max_tokens") return {contract::Failure{"max_tokens", std::nullopt}};
  if (reason == "max_turn_requests") return {contract::Failure{"turn_limit", std::nullopt}};
  return {contract::Failure{"unknown_stop", reason}};
}

// The input count is required: {"outputTokens": 5} alone gives no usage at all. The other two
// counts may be missing one by one.
std::optional<contract::Usage> usage(const json::Value& value) {
  auto input = count(at(value, "inputTokens"));
  if (!input) return std::nullopt;
  contract::Usage u;
  u.cumulative = false;
  u.input_tokens = input;
  u.output_tokens = count(at(value, "outputTokens"));
  u.cached_input_tokens = count(at(value, "cachedReadTokens"));
  return u;
}

// Lists the changes still needed, the model ahead of the effort. Values that are already current
// queue nothing; a missing current value compares unequal and so queues the change.
std::deque<Change> wanted(const json::Value& result, const std::optional<std::string>& model,
                          const std::optional<std::string>& effort) {
  std::deque<Change> out;
  const auto& config = at(result, "configOptions");
  bool model_queued = false;
  if (model && !model->empty()) {
    const auto& opt = option(config, "model");
    if (!opt.is_null()) {
      if (at(opt, "currentValue") != *model) {
        const auto& id = at(opt, "id");
        out.push_back({id.is_string() ? id.get<std::string>() : std::string(), true, *model});
        model_queued = true;
      }
    } else if (const auto& shape = at(result, "models"); shape.is_object()) {
      if (at(shape, "currentModelId") != *model) {
        // Used only when the session has no model option; the absent option id tells this change
        // apart from one made through a configuration option.
        out.push_back({std::nullopt, true, *model});
        model_queued = true;
      }
    }
  }
  if (effort && !effort->empty()) {
    const auto& opt = option(config, "thought_level");
    if (!opt.is_null()) {
      // When a model change is queued, the listed choices are not consulted. With model a and
      // effort low current, asking for b and high queues both, even if high is not listed now;
      // without the model change, an unlisted effort is dropped.
      bool accepted = model_queued;
      if (!accepted) {
        for (const auto& c : grouped_choices(opt)) accepted = accepted || c.value == *effort;
      }
      if (accepted && at(opt, "currentValue") != *effort) {
        const auto& id = at(opt, "id");
        out.push_back({id.is_string() ? id.get<std::string>() : std::string(), false, *effort});
      }
    }
  }
  return out;
}

// The probe passes several lines of standard error at once, so the phrase may stand anywhere in
// the text.
bool login_required(std::string_view line) { return contains(lower(line), "not logged in"); }

// Answers instead of ignoring the request, since a JSON-RPC caller may wait for its response. Both
// references must outlive the awaited send.
boost::asio::awaitable<void> refuse(framing::Rpc& rpc, const framing::Request& req) {
  runlog::line("unsupported ACP request: " + req.method);
  json::Value refusal = {{"error", {{"code", kMethodNotFound}, {"message", std::string("not supported")}}}};
  co_await rpc.respond(req.id, std::move(refusal));
}

}  // namespace morvalix::runner::providers::acp
