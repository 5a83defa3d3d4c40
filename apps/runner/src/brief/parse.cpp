/*
 * Finds the reply object in an agent's answer and reduces it to the items the transcript backs up.
 * brief hands read_reply to json_reply::extract as the shape test, then passes the goal through
 * valid and the three lists through checked. A shape error rejects a candidate object as a whole,
 * while content is judged item by item, so one bad decision does not cost the others.
 */
#include "apps/runner/src/brief/parse.h"

#include <algorithm>

#include "apps/runner/src/json_reply/json_reply.h"
#include "common/jsonread/reader.h"
#include "common/text/text.h"

namespace morvalix::runner::brief {

namespace {
// Accepts whatever an element holds, so that a malformed item does not make the whole list fail;
// valid judges it later.
Result<json::Ordered> any_value(const json::Ordered& v) { return v; }
}  // namespace

Result<Reply> read_reply(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "brief reply", jsonread::Unknown::ignore);
  Reply out;
  if (const json::Ordered* goal = r.find("goal")) {
    out.goal = *goal;
  } else {
    r.fail("goal", Error("missing"));
  }
  // The empty fallback lets reading go on after an absent or refused list; a refusal is still
  // reported by finish below.
  out.decisions = r.records("decisions", any_value).value_or(std::vector<json::Ordered>{});
  out.out_of_scope = r.records("out_of_scope", any_value).value_or(std::vector<json::Ordered>{});
  out.open_questions = r.records("open_questions", any_value).value_or(std::vector<json::Ordered>{});
  if (auto d = r.finish(); !d) return fail(d.error());
  return out;
}

std::optional<contract::BriefItem> valid(const json::Ordered& value,
                                         const std::vector<contract::TranscriptMessage>& transcript, bool need_user) {
  auto item = contract::read_brief_item(value);
  if (!item) return std::nullopt;
  std::vector<std::string> kept;
  bool user = false;
  for (auto& id : item->sources) {
    if (std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
    bool known = false;
    // The scan does not stop at the first match, so an id shared by two messages counts as a user
    // source if either is from the user.
    for (const auto& m : transcript) {
      if (m.message_id != id) continue;
      known = true;
      user = user || m.role == contract::Speaker::user;
    }
    if (known) kept.push_back(std::move(id));
  }
  if (need_user && !user) return std::nullopt;
  std::string text(text::trim_space(item->text));
  if (text.empty() || kept.empty()) return std::nullopt;
  return contract::BriefItem{std::move(text), std::move(kept)};
}

namespace {
std::vector<contract::BriefItem> checked(const std::vector<json::Ordered>& values,
                                         const std::vector<contract::TranscriptMessage>& transcript, bool need_user) {
  std::vector<contract::BriefItem> out;
  for (const auto& v : values) {
    // The cap counts accepted items, so failing ones earlier in the list use up no places.
    if (out.size() >= contract::kMaxBriefListItems) break;
    if (auto item = valid(v, transcript, need_user)) out.push_back(std::move(*item));
  }
  return out;
}
}  // namespace

std::optional<contract::Brief> brief(std::string_view answer,
                                     const std::vector<contract::TranscriptMessage>& transcript) {
  auto reply = json_reply::extract(answer, read_reply);
  if (!reply) return std::nullopt;
  auto goal = valid(reply->goal, transcript, true);
  if (!goal) return std::nullopt;
  contract::Brief out;
  out.goal = std::move(*goal);
  out.decisions = checked(reply->decisions, transcript, true);
  out.out_of_scope = checked(reply->out_of_scope, transcript, true);
  out.open_questions = checked(reply->open_questions, transcript, false);
  return out;
}

}  // namespace morvalix::runner::brief
