/*
 * Replays a run's stored events into plain text. AssistantText folds the message events into
 * per-part state, while run.accepted payloads supply the user's side; Chat, RunMessages and
 * Capture differ in which of those texts they keep. Handover gathers the messages of runs from
 * newest to oldest until the code point budget is spent, and transcript() then cuts and joins
 * them. Events are applied in the order the run holds them, and a payload that cannot be read is
 * dropped without failing the fold.
 */
#include "server/internal/runs/transcript/transcript.h"

#include <algorithm>
#include <map>

#include "nlohmann/json.hpp"

namespace morvalix::runs::transcript {

namespace {

struct TextPayload {
  std::string message_id, part_id, text, role;
  std::int64_t content_revision = 0;
  std::int64_t covers_seq = 0;
};

// A payload that does not read, or names no message, is skipped.
std::optional<TextPayload> read_text(const std::string& payload) {
  // The last argument turns exceptions off, so malformed JSON comes back as a discarded value.
  auto v = nlohmann::json::parse(payload, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  TextPayload p;
  // A missing or null field succeeds and keeps its default; only a value of the wrong type fails,
  // and that rejects the whole payload.
  auto str = [&](const char* k, std::string& out) {
    auto it = v.find(k);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto num = [&](const char* k, std::int64_t& out) {
    auto it = v.find(k);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<std::int64_t>();
    return true;
  };
  if (!str("message_id", p.message_id) || !str("part_id", p.part_id) || !str("text", p.text) ||
      !str("role", p.role) || !num("content_revision", p.content_revision) || !num("covers_seq", p.covers_seq)) {
    return std::nullopt;
  }
  if (p.message_id.empty()) return std::nullopt;
  return p;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// The text of one message part: base is the newest snapshot taken, tail the deltas it does not
// cover, in arrival order. covered starts at -1 so that a delta with seq 0 still counts before any
// snapshot.
struct PartText {
  std::string base;
  std::int64_t revision = 0;
  std::int64_t covered = -1;
  std::vector<std::pair<std::int64_t, std::string>> tail;
  std::string text() const {
    std::string out = base;
    for (const auto& [seq, t] : tail) out += t;
    return out;
  }
};

class AssistantText {
 public:
  void apply(const contract::Envelope& e) {
    auto p = read_text(e.payload);
    if (!p) return;
    if (e.type == "message.started") {
      system_[p->message_id] = p->role == "system";
    } else if (e.type == "message.snapshot") {
      auto& pt = part(*p);
      // A part starts at revision 0, so a snapshot needs at least revision 1 to replace anything,
      // and a repeated or older one changes nothing. Example: deltas 2, 3 and 4 hold a, b and c;
      // snapshot AB with revision 1 covering seq 3 drops the first two and leaves ABc.
      if (p->content_revision > pt.revision) {
        pt.base = p->text;
        pt.revision = p->content_revision;
        pt.covered = p->covers_seq;
        std::erase_if(pt.tail, [&](const auto& d) { return d.first <= p->covers_seq; });
      }
    } else if (e.type == "message.delta") {
      auto& pt = part(*p);
      const auto seq = static_cast<std::int64_t>(e.seq);
      // A delta can arrive after the snapshot that already includes it; adding it would repeat its
      // text.
      if (seq > pt.covered) pt.tail.emplace_back(seq, p->text);
    }
  }
  void mark_system(const std::string& message_id) { system_[message_id] = true; }

  // Joins the non-blank parts in order of first appearance. A system or unknown message gives an
  // empty string, which texts() and last() skip.
  std::string message(const std::string& id) const {
    if (auto it = system_.find(id); it != system_.end() && it->second) return "";
    std::string out;
    auto it = parts_.find(id);
    if (it == parts_.end()) return out;
    bool first = true;
    for (const auto& key : it->second) {
      // part() enters each key in both maps, so at() finds it.
      auto t = state_.at(key).text();
      if (blank(t)) continue;
      if (!first) out += "\n\n";
      out += t;
      first = false;
    }
    return out;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& id : order_) {
      auto m = message(id);
      if (!m.empty()) out.push_back(std::move(m));
    }
    return out;
  }
  // Walks back past empty and system messages, so a blank final message does not hide the answer
  // before it.
  std::optional<std::pair<std::string, std::string>> last() const {
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
      auto m = message(*it);
      if (!m.empty()) return std::make_pair(*it, m);
    }
    return std::nullopt;
  }

 private:
  using Key = std::pair<std::string, std::string>;
  // Finds or creates a part's state. The first delta or snapshot of a message fixes its place in
  // order_; message.started does not come through here, so it reserves no place.
  PartText& part(const TextPayload& p) {
    auto [it, fresh] = parts_.try_emplace(p.message_id);
    if (fresh) order_.push_back(p.message_id);
    Key key{p.message_id, p.part_id};
    auto [st, added] = state_.try_emplace(key);
    if (added) it->second.push_back(key);
    return st->second;
  }
  std::vector<std::string> order_;
  std::map<std::string, std::vector<Key>> parts_;
  std::map<Key, PartText> state_;
  // Kept apart from parts_, so a message can be marked before any of its text arrives.
  std::map<std::string, bool> system_;
};

struct Accepted {
  std::string text, actor_role;
  std::vector<std::string> user_messages;
  bool ok = false;
};

// Reports failure through ok, which Capture checks; Chat and RunMessages simply see an empty text.
Accepted read_accepted(const std::string& payload) {
  Accepted a;
  auto v = nlohmann::json::parse(payload, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return a;
  try {
    if (auto it = v.find("text"); it != v.end() && !it->is_null()) a.text = it->get<std::string>();
    if (auto it = v.find("actor_role"); it != v.end() && !it->is_null()) a.actor_role = it->get<std::string>();
    if (auto it = v.find("user_messages"); it != v.end() && !it->is_null()) {
      a.user_messages = it->get<std::vector<std::string>>();
    }
  } catch (const nlohmann::json::exception&) {
    // One field of the wrong type also discards the fields read before it.
    return Accepted{};
  }
  a.ok = true;
  return a;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The last n code points of s.
std::string last_codepoints(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  std::size_t i = s.size();
  // Each round steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so the cut
  // falls at the start of a character.
  while (i > 0 && count < n) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    ++count;
  }
  return std::string(s.substr(i));
}

}  // namespace

// Counts the bytes that are not UTF-8 continuation bytes: é takes two bytes and counts as one.
std::size_t codepoints(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Keeps each non-blank user text but only the last non-empty assistant message, which goes at the
// end.
std::vector<contract::TranscriptMessage> Chat(const store::CarriedRun& run) {
  std::vector<contract::TranscriptMessage> out;
  AssistantText fold;
  std::string run_id;
  for (const auto& e : run.events) {
    if (e.type == "run.accepted") {
      auto a = read_accepted(e.payload);
      if (!blank(a.text)) out.push_back({e.run_id + ":user", contract::Speaker::user, a.text});
      continue;
    }
    fold.apply(e);
  }
  if (auto last = fold.last()) out.push_back({last->first, contract::Speaker::assistant, last->second});
  return out;
}

// Unlike Chat, keeps all the non-empty assistant messages. They are added after the loop, so user
// texts come first whatever the order of events.
std::vector<Message> RunMessages(const store::CarriedRun& run) {
  std::vector<Message> out;
  AssistantText fold;
  for (const auto& e : run.events) {
    if (e.type == "run.accepted") {
      auto a = read_accepted(e.payload);
      if (!a.text.empty()) out.push_back({"User", a.text});
      continue;
    }
    fold.apply(e);
  }
  for (auto& t : fold.texts()) out.push_back({"Assistant (" + run.provider + ")", std::move(t)});
  return out;
}

// The last run.accepted event decides the actor role. Without a role all assistant messages are
// captured, lead captures only the last one, and another role captures none. When a role is set,
// the user side comes from user_messages and not from text.
std::pair<std::string, std::string> Capture(const store::CarriedRun& run) {
  AssistantText fold;
  std::vector<std::string> users;
  std::string actor;
  for (const auto& e : run.events) {
    if (e.type == "run.accepted") {
      auto a = read_accepted(e.payload);
      if (!a.ok) {
        actor.clear();
        continue;
      }
      if (!a.actor_role.empty()) {
        actor = a.actor_role;
        users.insert(users.end(), a.user_messages.begin(), a.user_messages.end());
      } else {
        actor.clear();
        users.push_back(a.text);
      }
      continue;
    }
    fold.apply(e);
    if (e.type == "message.started") {
      // Capture keeps only the assistant's own words: a user or tool message
      // echoed into the stream is left out.
      auto p = read_text(e.payload);
      // Must follow apply(), which has just set the mark from the role and would otherwise
      // overwrite this one.
      if (p && !p->role.empty() && p->role != "assistant") fold.mark_system(p->message_id);
    }
  }
  std::string assistant;
  if (actor.empty()) {
    assistant = join(fold.texts(), "\n\n");
  } else if (actor == "lead") {
    if (auto last = fold.last()) assistant = last->second;
  }
  return {join(users, "\n\n"), assistant};
}

// Counts whole messages from the newest back, charging 2 for the blank line between forms. Two
// forms of 5 code points cost 5 + 7, so both fit in 12 but only the newest fits in 11.
std::pair<std::string, std::size_t> transcript(const std::vector<Message>& messages, std::size_t limit) {
  std::size_t total = 0, count = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    std::size_t cost = codepoints(it->String()) + (count > 0 ? 2 : 0);
    if (total + cost > limit) break;
    total += cost;
    ++count;
  }
  if (count == 0) {
    if (messages.empty()) return {"", 0};
    // The ellipsis uses one code point of the limit, so limit must be at least 1.
    return {"…" + last_codepoints(messages.back().String(), limit - 1), 1};
  }
  std::vector<std::string> forms;
  for (auto i = messages.size() - count; i < messages.size(); ++i) forms.push_back(messages[i].String());
  return {join(forms, "\n\n"), count};
}

std::optional<HandoverText> HandoverOf(const std::vector<store::CarriedRun>& runs,
                                       std::optional<contract::HandoverReason> reason) {
  Handover h;
  std::vector<std::string> from;
  // Expects runs oldest first. Providers are gathered from all of them here, because the walk
  // below may stop early.
  for (const auto& r : runs) {
    if (std::find(from.begin(), from.end(), r.provider) == from.end()) from.push_back(r.provider);
  }
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    if (h.Older(*it)) break;
  }
  return h.Text(std::move(from), reason);
}

bool Handover::Older(const store::CarriedRun& run) {
  if (settled_) return true;
  // Stored before counting, because Text() counts again and needs the message that overflowed: if
  // it is the newest, its end is what gets shown.
  auto& m = newest_first_.emplace_back(RunMessages(run));
  // The same count transcript() makes, kept across runs: the first message
  // that does not fit settles the text.
  for (auto it = m.rbegin(); it != m.rend(); ++it) {
    const std::size_t cost = codepoints(it->String()) + (count_ > 0 ? 2 : 0);
    // A total of exactly kHandoverLimit does not settle the text yet; the next older message does.
    if (total_ + cost > kHandoverLimit) {
      settled_ = true;
      break;
    }
    total_ += cost;
    ++count_;
  }
  return settled_;
}

std::optional<HandoverText> Handover::Text(std::vector<std::string> from,
                                           std::optional<contract::HandoverReason> reason) const {
  std::vector<Message> all;
  // Puts the runs back in oldest-first order; the messages within each run already are.
  for (auto it = newest_first_.rbegin(); it != newest_first_.rend(); ++it) all.insert(all.end(), it->begin(), it->end());
  auto [text, count] = transcript(all, kHandoverLimit);
  if (count == 0) return std::nullopt;
  contract::Handover h;
  h.from = std::move(from);
  h.messages = count;
  h.reason = reason;
  return HandoverText{std::move(text), std::move(h)};
}

// Drops whole messages from the old end. Only the texts are charged, with nothing for separators:
// 10000 + 14000 just fits the default limit, and one more code point does not.
std::vector<contract::TranscriptMessage> Budget(std::vector<contract::TranscriptMessage> messages,
                                                std::size_t limit) {
  std::size_t total = 0, keep = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto n = codepoints(it->text);
    if (keep > 0 && total + n > limit) break;
    total += n;
    ++keep;
  }
  messages.erase(messages.begin(), messages.end() - static_cast<std::ptrdiff_t>(keep));
  return messages;
}

}  // namespace morvalix::runs::transcript
