// The runner's answer to a capture task: which task it belongs to, the retry
// of an error answer, the check of every proposed item against the transcript
// it quotes, the key items matched to the records that were sent, and the end
// of the task.
#include <algorithm>

#include "common/log/log.h"
#include "common/text/text.h"
#include "server/internal/memory/keys/keys.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/memory/suggest/internal.h"
#include "server/internal/memory/suggesttext/suggesttext.h"
#include "server/internal/store/db/sqlite/refused.h"

namespace morvalix::memory::suggest {

namespace {

// An item of another kind is dropped by record().
constexpr std::string_view kKinds[] = {"rule", "decision", "fact", "preference"};

bool accepted_kind(std::string_view k) { return std::find(std::begin(kKinds), std::end(kKinds), k) != std::end(kKinds); }

// Turns an empty id into an absent one, so that a record does not carry an empty string as its
// source.
std::optional<std::string> opt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

bool any_contains(const std::vector<std::string>& texts, std::string_view quote) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return safety::Contains(t, quote); });
}

bool assistant_contains(const std::vector<store::RunText>& sources, std::string_view quote) {
  return std::any_of(sources.begin(), sources.end(),
                     [&](const store::RunText& r) { return safety::Contains(r.assistant, quote); });
}

// Without sources this is the zero time.
timefmt::Time newest(const std::vector<store::RunText>& sources) {
  timefmt::Time out{};
  for (const auto& s : sources) out = std::max(out, s.created_at);
  return out;
}

// Keeps the related ids that name a record in t.existing, without repeats and up to the limit. An
// item that replaces a record may not also list it as related. With op "update", target a,
// existing records a and b, and the ids a, b, b, z, just b is kept and three are counted as
// removed.
std::vector<std::string> related_ids(const Entry& t, const contract::ServerMemoryItem& item) {
  const bool replaces = item.op == "update" || item.op == "supersede";
  std::vector<std::string> kept;
  std::size_t removed = 0;
  for (const auto& id : item.related_ids) {
    const bool keep = kept.size() < kMaxRelatedIds && t.existing.contains(id) && !(replaces && id == item.target_id) &&
                      std::find(kept.begin(), kept.end(), id) == kept.end();
    if (keep) {
      kept.push_back(id);
    } else {
      ++removed;
    }
  }
  if (removed > 0) {
    log::warn("memory related ids filtered", {{"removed", removed}, {"kept", kept.size()}, {"task", t.id}});
  }
  return kept;
}

// The record an item becomes, or none when it may not be stored.
std::optional<store::Memory> record(const Entry& t, const contract::ServerMemoryItem& item) {
  // The caller must have filled in item.from, because anything other than "user" is read here as
  // the assistant's words.
  store::Memory m;
  m.Scope = item.scope;
  m.Kind = item.kind;
  m.Text = std::string(text::trim_space(item.text));
  m.Status = t.status;
  m.SourceThreadID = opt(t.thread_id);
  m.SourceRunID = opt(t.run_id);
  m.Quote = item.quote;

  const bool user = item.from == "user";
  m.SourceKind = user ? "" : t.source_kind;
  m.CreatedAt = newest(t.sources);
  // The search runs from the last source back, so a quote that occurs in several runs is tied to
  // the latest entry. If no source holds it, the task's own run id and the newest source time stay
  // in place.
  for (auto it = t.sources.rbegin(); it != t.sources.rend(); ++it) {
    if (!safety::Contains(user ? it->user : it->assistant, item.quote)) continue;
    m.SourceRunID = opt(it->run_id);
    // Outside content in the run taints the assistant's words but not what the user typed.
    if (!user && t.external_runs.contains(it->run_id)) m.SourceKind = "external";
    if (it->created_at != timefmt::Time{}) m.CreatedAt = it->created_at;
    break;
  }

  auto cleaned = keys::Clean(item.keys, item.subject);
  m.SearchKeys = std::move(cleaned.Keys);
  m.Subject = std::move(cleaned.Subject);
  m.Origin = t.status == "proposed" ? "suggest" : "auto";
  if (item.from == "user" || item.from == "assistant") m.StatedBy = item.from;

  // Eligibility is judged on the kind the runner gave, before a decision can be turned into a fact
  // below.
  if (!safety::CaptureEligible({m.Kind, m.Text, m.Status, m.Origin, m.StatedBy, m.SourceKind, m.Quote})) {
    return std::nullopt;
  }
  // What the assistant decided in a run with external content is kept as a fact and not as a
  // decision.
  if (m.Kind == "decision" && item.from == "assistant" && m.SourceKind == "external") m.Kind = "fact";
  if (m.Text.empty() || !text::valid_utf8(m.Text) || suggesttext::chars(m.Text) > kMaxTextChars) return std::nullopt;
  if (!accepted_kind(m.Kind)) return std::nullopt;
  // For a draft the kind alone sets the scope, and the item's own scope is ignored.
  if (t.draft) {
    if (m.Kind == "preference") {
      m.Scope = "global";
    } else {
      m.Scope = "project";
      m.ProjectID = t.project_id;
    }
  } else {
    // The runner's scope must be one of the two words, but it does not settle the matter: the
    // record stays in the project unless the policy makes it global.
    if (m.Scope != "project" && m.Scope != "global") return std::nullopt;
    m.Scope = "project";
    m.ProjectID = t.project_id;
    if (t.policy.Global(item)) {
      m.Scope = "global";
      m.ProjectID.reset();
    }
  }
  // This comes last because a staff agent's record overrides the scope and project chosen above.
  if (!t.staff_agent.empty()) {
    m.Scope = "global";
    m.ProjectID.reset();
    m.StaffAgentID = t.staff_agent;
  }
  return m;
}

}  // namespace

// Returns the reason for refusing the item, or an empty string when it passes. The first failed
// check names the reason, so the order decides what is logged.
std::string item_error(const Entry& t, const contract::ServerMemoryItem& item) {
  if (t.policy.Duplicate(item.text)) return "memory_repo_duplicate";
  if (auto r = safety::Scan(item.text); !r) return r.error().message();
  if (suggesttext::chars(item.quote) > kMaxQuoteChars) return "quote_not_in_transcript";
  if (safety::Normalize(item.quote).empty()) return "quote_missing";
  if (!safety::Contains(t.transcript, item.quote)) return "quote_not_in_transcript";
  // Without sources there is no text known to be the assistant's, and the transcript match above
  // has to do.
  if (item.from == "assistant") {
    if (!t.sources.empty() && !assistant_contains(t.sources, item.quote)) return "quote_not_from_assistant";
    return "";
  }
  // Rules and preferences need the user's own words even when the runner named no speaker. A fact
  // or decision without a speaker passes on the transcript match.
  if (item.from == "user" || item.kind == "rule" || item.kind == "preference") {
    if (!any_contains(t.user_quotes, item.quote)) return "quote_not_from_user";
  }
  return "";
}

Checked valid_records(const Entry& t, const std::vector<contract::ServerMemoryItem>& items) {
  Checked out;
  // Each item is copied because its speaker may be rewritten below.
  for (auto item : items) {
    // A window without any user line cannot hold the user's words.
    if (item.from == "user" && t.user_quotes.empty() && !t.sources.empty() &&
        assistant_contains(t.sources, item.quote)) {
      item.from = "assistant";
    }
    if (auto reason = item_error(t, item); !reason.empty()) {
      log::warn("memory suggestion dropped", {{"reason", reason}, {"thread", t.thread_id}});
      ++out.dropped;
      continue;
    }
    auto related = related_ids(t, item);
    // The speaker is filled in after item_error on purpose. Done earlier, a rule without a speaker
    // whose quote is not the user's would become the assistant's and skip the check for user
    // quotes.
    if (item.from.empty()) item.from = any_contains(t.user_quotes, item.quote) ? "user" : "assistant";
    auto m = record(t, item);
    if (!m) {
      ++out.dropped;
      continue;
    }
    store::MemoryOp op;
    op.Record = std::move(*m);
    op.RelatedIDs = std::move(related);
    if (t.status == "auto") {
      // The runner meant a global record but the policy kept this one in the project, so it is
      // added as new and does not touch the target the runner named.
      if (item.scope == "global" && op.Record.Scope == "project") {
        op.Op = "add";
      } else {
        op.Op = item.op;
        op.TargetID = item.target_id;
      }
    }
    out.ops.push_back(std::move(op));
    // Items after the limit are not looked at and do not count as dropped.
    if (t.status == "auto" && out.ops.size() >= kMaxAutoOps) break;
  }
  return out;
}

std::vector<store::MemoryKeyUpdate> key_updates(const Entry& t, const contract::ServerMemorySuggestions& f) {
  std::vector<store::MemoryKeyUpdate> out;
  if (!f.error.empty()) return out;
  // The pointers lead into t.key_records, so rec stays valid after its map entry is erased.
  // Erasing means a second item with the same id is ignored, as is an id that was not sent.
  std::map<std::string, const contract::MemoryKeyRecord*> sent;
  for (const auto& k : t.key_records) sent.emplace(k.id, &k);
  for (const auto& item : f.key_items) {
    auto it = sent.find(item.id);
    if (it == sent.end()) continue;
    const contract::MemoryKeyRecord& rec = *it->second;
    sent.erase(it);
    auto cleaned = keys::Clean(item.keys, item.subject);
    // Text and revision come from the record as it was sent, not from the answer, so the update
    // names the exact state the keys were made for.
    out.push_back({rec.id, rec.text, cleaned.Keys, cleaned.Subject, static_cast<std::int64_t>(rec.revision)});
  }
  return out;
}

// Runs without mu, since apply has marked the task as receiving. The refused flag tells apply
// whether a store failure is final, as the returned error is the same in both cases.
Task Suggester::Impl::store_suggestions(Entry& t, const contract::ServerMemorySuggestions& f, bool& refused) {
  if (!f.error.empty()) {
    log::warn("memory suggestion failed", {{"task", f.task_id}, {"code", f.error}});
    return Task{"failed", 0, 0, f.error};
  }
  auto checked = valid_records(t, f.items);
  store::MemorySuggestion s;
  for (const auto& r : t.sources) {
    if (!r.run_id.empty()) s.run_ids.push_back(r.run_id);
  }
  s.keys = key_updates(t, f);
  s.backfill_project = t.backfill_project;
  s.project_id = t.project_id;
  s.thread_id = t.thread_id;
  s.through = t.through;
  s.ops = std::move(checked.ops);
  // Prepared before s is moved into the store: the same runs and position, but without records or
  // keys.
  store::MemorySuggestion processed;
  processed.run_ids = s.run_ids;
  processed.project_id = s.project_id;
  processed.thread_id = s.thread_id;
  processed.through = s.through;
  auto n = opts.store->ApplyMemorySuggestion(t.ctx, std::move(s));
  if (!n) {
    log::error("store memory suggestions", {{"task", t.id}, {"err", n.error()}});
    if (store::db::sqlite::IsRefused(n.error())) {
      // The store will never take this answer: the task fails for good and
      // its runs are marked processed where that still can be written, so
      // the next capture of the thread does not send the same turns again.
      refused = true;
      (void)opts.store->ApplyMemorySuggestion(t.ctx, std::move(processed));
    }
    return Task{"failed", 0, checked.dropped, std::string(ErrStoreUnavailable.text)};
  }
  return Task{"done", *n, checked.dropped, ""};
}

Result<void> Suggester::Impl::apply(const contract::ServerMemorySuggestions& f) {
  std::shared_ptr<Entry> t;
  {
    // The answer's id may be the task's key or the id in the frame that was sent, so both are
    // tried.
    std::lock_guard lock(mu);
    if (auto it = tasks.find(f.task_id); it != tasks.end()) {
      t = it->second;
    } else {
      for (auto& [id, e] : tasks) {
        if (!e->frame.task_id.empty() && e->frame.task_id == f.task_id) {
          t = e;
          break;
        }
      }
    }
    if (!t || (!t->frame.task_id.empty() && t->frame.task_id != f.task_id) || t->pub.state != "pending" ||
        t->receiving || t->ctx.done()) {
      // An answer that is unknown, outdated, repeated or too late is accepted without effect and
      // reports success.
      return {};
    }
    // Set under the lock, so a second copy of the answer is turned away while this one is stored
    // with mu released.
    t->receiving = true;
  }
  if (!f.error.empty() && retry(t, f.error)) return {};

  bool refused = false;
  Task result = store_suggestions(*t, f, refused);
  bool rerun = false;
  {
    std::lock_guard lock(mu);
    // A store error that may pass leaves the frame with the runner, which
    // sends it again; a refusal ends the task and the frame is taken.
    if (result.error == ErrStoreUnavailable.text && !refused) {
      // Cleared so that the frame can get past the check above when it is sent again.
      t->receiving = false;
      return fail(ErrStoreUnavailable);
    }
    // The lock was released during the store call, so the entry may have been removed or replaced
    // meanwhile; just the same entry gets the result.
    if (auto it = tasks.find(t->id); it != tasks.end() && it->second == t) {
      t->pub = result;
      finish_timer(t);
    }
    rerun = t->rerun && result.error.empty();
  }
  if (t->done) t->done(result);
  if (!result.error.empty() && !t->run_id.empty()) {
    WarnFn w;
    {
      std::lock_guard lock(warn_mu);
      // The handler is copied under its lock and called after the lock is released.
      w = warn;
    }
    if (w) w(t->run_id, "memory_suggestion_failed");
  }
  // Asked for while the task was running, the new capture starts after this one succeeded and
  // outside mu.
  if (rerun && !t->thread_id.empty()) after_run(t->thread_id);
  return {};
}

}  // namespace morvalix::memory::suggest
