/*
 * Serves two read-only JSON routes for phones: an inbox that gathers the cursor, threads, open
 * plans, unfinished events, terminals and waiting posts, and a page of one thread's run events.
 * Feed routes the requests and reads through the Store interface, which StoresOf implements over
 * the real stores. Waiting posts are read here by SQL, and their JSON columns are decoded strictly
 * into WaitingPost. Each answer is built completely in a writer before anything is sent, so a
 * failure at any step can still become an error reply.
 */
#include "server/internal/mobile/feed/feed.h"

#include <charconv>
#include <limits>
#include <memory>

#include "common/json/members.h"
#include "common/jsonread/parse.h"
#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/stores/stores.h"

namespace morvalix::mobile::feed {

namespace reply = httpapi::reply;
namespace eventstore = store::eventstore;

// StoresOf only forwards, each call going to the store that owns the data. Query goes to the
// shared database handle, for the posts that are read by SQL here.
Result<std::int64_t> StoresOf::CurrentCursor(const Context& ctx) { return s_.EventStore().CurrentCursor(ctx); }
Result<std::vector<store::Thread>> StoresOf::Threads(const Context& ctx) { return s_.ThreadStore().Threads(ctx); }
Result<store::PlanPage> StoresOf::BulkPlans(const Context& ctx, const store::PlanQuery& q) {
  return s_.PlanStore().BulkPlans(ctx, q);
}
Result<std::vector<contract::Envelope>> StoresOf::UnfinishedEvents(const Context& ctx) {
  return s_.EventStore().UnfinishedEvents(ctx);
}
Result<store::Thread> StoresOf::Thread(const Context& ctx, const std::string& id) {
  return s_.ThreadStore().Thread(ctx, id);
}
Result<eventstore::ThreadRunEventsResult> StoresOf::ThreadRunEvents(const Context& ctx,
                                                                    const eventstore::ThreadPageQuery& q) {
  return s_.EventStore().ThreadRunEvents(ctx, q);
}
Result<store::db::Rows> StoresOf::Query(const Context& ctx, std::string_view sql, store::db::Args args) {
  return s_.DB().Query(ctx, sql, args);
}

namespace {

inline constexpr Sentinel ErrPostDecode{"decode waiting post"};

// The inner join leaves out a post without a project row. The id breaks ties between posts created
// at the same time, so the order is stable.
constexpr std::string_view kWaitingPosts =
    "SELECT m.id, m.project_id, p.name, m.title, m.platforms, m.variants, m.media, m.checks, m.created_at "
    "FROM marketing_posts m JOIN projects p ON p.id = m.project_id "
    "WHERE m.status = 'waiting' AND p.removed_at IS NULL AND p.kind <> 'drafts' "
    "ORDER BY m.created_at DESC, m.id DESC";

// One row of kWaitingPosts, with the fields in the order of its columns; change the two together.
// The JSON columns are still text here, and checks may be NULL.
struct Row {
  std::string id, project_id, project_name, title, platforms, variants, media;
  std::optional<std::string> checks;
  timefmt::Time created_at{};
};

// A repeated member name is accepted and the last one counts, unlike in the strict default for the
// options. A failure names the post and the column through `what`.
Result<json::Ordered> parse(std::string_view text, std::string_view what) {
  jsonread::ParseOptions opts;
  opts.duplicates = jsonread::Duplicates::last_wins;
  auto v = jsonread::parse(text, opts);
  if (!v) return fail(v.error().wrap(std::string(ErrPostDecode.text) + " " + std::string(what)));
  return v;
}

// For text that parsed but has the wrong shape; the message starts like that of a parse failure.
Error decode_error(std::string_view what, std::string_view why) {
  return Error(ErrPostDecode).with_message(std::string(ErrPostDecode.text) + " " + std::string(what) + ": " +
                                           std::string(why));
}

// The list of a stored column: null reads as empty.
Result<json::Ordered> list_of(std::string_view text, std::string_view what) {
  auto v = parse(text, what);
  if (!v) return v;
  // This is a JSON null inside the text, not an SQL NULL.
  if (v->is_null()) return json::Ordered::array();
  if (!v->is_array()) return fail(decode_error(what, "not a list"));
  return v;
}

// Turns the text columns into lists and counts. The first entry of the wrong shape fails the whole
// post, and nothing is skipped or replaced by a guess.
Result<WaitingPost> decode(Row row) {
  WaitingPost p;
  p.ID = std::move(row.id);
  p.ProjectID = std::move(row.project_id);
  p.ProjectName = std::move(row.project_name);
  p.Title = std::move(row.title);
  p.CreatedAt = row.created_at;
  // Built from p.ID, because row.id has been moved from.
  const std::string where = "post " + p.ID;

  auto platforms = list_of(row.platforms, where + " platforms");
  if (!platforms) return fail(platforms.error());
  for (const auto& v : *platforms) {
    if (!v.is_string()) return fail(decode_error(where + " platforms", "not a text"));
    p.Platforms.push_back(v.get<std::string>());
  }

  auto variants = list_of(row.variants, where + " variants");
  if (!variants) return fail(variants.error());
  for (const auto& v : *variants) {
    Variant out;
    if (!v.is_object() || !json::optional_text(v, "platform", out.Platform) || !json::optional_text(v, "lang", out.Lang) ||
        !json::optional_text(v, "text", out.Text)) {
      return fail(decode_error(where + " variants", "not a variant"));
    }
    p.Variants.push_back(std::move(out));
  }
  // The post's language is that of its first variant; without variants it keeps its initial value.
  if (!p.Variants.empty()) p.Lang = p.Variants.front().Lang;

  auto media = list_of(row.media, where + " media");
  if (!media) return fail(media.error());
  for (const auto& v : *media) {
    PostMedia out;
    if (!v.is_object() || !json::optional_text(v, "kind", out.Kind)) return fail(decode_error(where + " media", "not an entry"));
    // A missing or null duration is allowed and leaves DurationMS as it was.
    if (auto d = v.find("duration_ms"); d != v.end() && !d->is_null()) {
      if (!d->is_number_integer()) return fail(decode_error(where + " media", "duration_ms not an integer"));
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      // Integers may be held signed or unsigned, and both pass the check above. An unsigned
      // 9223372036854775808 is one more than int64 can hold, so it is refused before the
      // conversion below.
      if (d->is_number_unsigned() && d->get<std::uint64_t>() > kMax) {
        return fail(decode_error(where + " media", "duration_ms out of range"));
      }
      out.DurationMS = d->get<std::int64_t>();
    }
    p.Media.push_back(std::move(out));
  }
  // Taken from the decoded list, so the count and the entries agree.
  p.MediaCount = static_cast<std::int64_t>(p.Media.size());

  // No column value, a JSON null, or an object without items all mean no findings, and the counts
  // stay untouched.
  if (row.checks) {
    auto checks = parse(*row.checks, where + " checks");
    if (!checks) return fail(checks.error());
    if (!checks->is_null()) {
      if (!checks->is_object()) return fail(decode_error(where + " checks", "not an object"));
      if (auto items = checks->find("items"); items != checks->end() && !items->is_null()) {
        if (!items->is_array()) return fail(decode_error(where + " checks", "items not a list"));
        for (const auto& item : *items) {
          std::string level;
          if (!item.is_object() || !json::optional_text(item, "level", level)) {
            return fail(decode_error(where + " checks", "not a finding"));
          }
          // Findings of any other level are accepted but not counted.
          if (level == "error") ++p.Checks.Errors;
          if (level == "warn") ++p.Checks.Warnings;
        }
      }
    }
  }
  return p;
}

// On failure the array is left open in w, so a caller must drop the writer and not send its text.
Result<void> write_events(json::Writer& w, const std::vector<contract::Envelope>& events) {
  w.begin_array();
  for (const auto& e : events) {
    if (auto r = contract::write_envelope(w, e, contract::Side::server); !r) return r;
  }
  w.end_array();
  return {};
}

// Ties the store calls to the request's stop token as well as to its context.
Context context_of(const http::Request& r) { return r.context.with_stop(r.stop); }

// "runs" from 1 to 20 and "before" above 0, each at most once and never
// empty; nothing else.
bool page_query(const http::Request& r, eventstore::ThreadPageQuery& q) {
  // q may be partly filled when this returns false, so the caller must not use it then.
  auto pairs = http::parse_query(r.raw_query);
  if (!pairs) return false;
  bool runs = false, before = false;
  for (const auto& [key, value] : *pairs) {
    // Points to the flag of the key at hand, and is null for an unknown key. A flag already set
    // means the key came twice.
    bool* seen = key == "runs" ? &runs : key == "before" ? &before : nullptr;
    if (seen == nullptr || *seen || value.empty()) return false;
    *seen = true;
    std::string_view digits = value;
    // from_chars does not take a leading plus, so one is removed: "+5" reads as 5.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Catches a lone "+", numbers too large for int64, and trailing characters: "5x" stops at the
    // x, before the end.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return false;
    if (key == "runs") {
      if (n < 1 || n > 20) return false;
      q.Runs = n;
    } else {
      if (n <= 0) return false;
      q.Before = n;
    }
  }
  return true;
}

// The handlers capture `this`, so a Feed must stay at one address once constructed; New keeps it
// on the heap for that reason.
class Feed {
 public:
  Feed(Store& store, gate::AttentionReader* attention) : store_(store), attention_(attention) {
    mux_.handle("GET /m/v1/inbox", [this](http::ResponseWriter& w, http::Request& r) { inbox(w, r); });
    mux_.handle("GET /m/v1/threads/{id}/events", [this](http::ResponseWriter& w, http::Request& r) { page(w, r); });
  }

  void serve(http::ResponseWriter& w, http::Request& r) { mux_.serve(w, r); }

 private:
  void inbox(http::ResponseWriter& w, http::Request& r) {
    const Context ctx = context_of(r);
    // Read before the lists, so the cursor sent can be older than what they show but not newer.
    auto cursor = store_.CurrentCursor(ctx);
    if (!cursor) return reply::StoreError(w, cursor.error());
    auto threads = store_.Threads(ctx);
    if (!threads) return reply::StoreError(w, threads.error());
    store::PlanQuery open;
    // Limits the plans to open ones.
    open.open = true;
    auto plans = store_.BulkPlans(ctx, open);
    if (!plans) return reply::StoreError(w, plans.error());
    auto events = store_.UnfinishedEvents(ctx);
    if (!events) return reply::StoreError(w, events.error());
    auto posts = WaitingPosts(ctx, store_);
    if (!posts) return reply::StoreError(w, posts.error());
    std::vector<json::Ordered> terminals;
    // Without a reader the answer still has "terminals", as an empty list.
    if (attention_ != nullptr) terminals = attention_->Attention();

    json::Writer jw;
    jw.begin_object().member("cursor", *cursor);
    jw.key("threads").begin_array();
    for (const auto& t : *threads) store::write_json(jw, t);
    jw.end_array();
    jw.key("plans").begin_array();
    for (const auto& p : plans->plans) store::write_json(jw, p);
    jw.end_array();
    jw.key("events");
    // An event that cannot be written turns the whole inbox into an error reply; the half-built
    // text in jw is dropped.
    if (auto ok = write_events(jw, *events); !ok) return reply::StoreError(w, ok.error());
    jw.key("terminals").begin_array();
    for (const auto& t : terminals) jw.value(t);
    jw.end_array();
    jw.key("posts").begin_array();
    for (const auto& p : *posts) write_json(jw, p);
    jw.end_array();
    jw.end_object();
    reply::JSONText(w, 200, jw.str());
  }

  void page(http::ResponseWriter& w, http::Request& r) {
    eventstore::ThreadPageQuery q;
    // The page size when the query has no "runs"; page_query overwrites it with a value from 1 to
    // 20.
    q.Runs = 5;
    if (!page_query(r, q)) return reply::Code(w, 400, "invalid_request");
    q.ThreadID = r.path_value("id");
    const Context ctx = context_of(r);
    // Looked up only for its error, so that a failed thread lookup is reported as such before the
    // events are read.
    if (auto t = store_.Thread(ctx, q.ThreadID); !t) return reply::StoreError(w, t.error());
    auto got = store_.ThreadRunEvents(ctx, q);
    if (!got) return reply::StoreError(w, got.error());
    json::Writer jw;
    jw.begin_object().key("events");
    if (auto ok = write_events(jw, got->Events); !ok) return reply::StoreError(w, ok.error());
    jw.key("next_before");
    // Next is what the client sends back as "before" for the following page; null says there is
    // none.
    if (got->Next) {
      jw.integer(*got->Next);
    } else {
      jw.null();
    }
    jw.end_object();
    reply::JSONText(w, 200, jw.str());
  }

  // Neither the store nor the reader is owned; both must outlive the handler.
  Store& store_;
  gate::AttentionReader* attention_;
  http::Mux mux_;
};

}  // namespace

void write_json(json::Writer& w, const WaitingPost& p) {
  w.begin_object();
  w.key("media").begin_array();
  for (const auto& m : p.Media) {
    w.begin_object().member("kind", m.Kind);
    // Zero stands for an unknown duration here, so the member is left out; a stored 0 is not sent
    // either.
    if (m.DurationMS != 0) w.member("duration_ms", m.DurationMS);
    w.end_object();
  }
  w.end_array();
  w.member("id", p.ID).member("project_id", p.ProjectID).member("project_name", p.ProjectName);
  w.member("title", p.Title);
  w.key("platforms").begin_array();
  for (const auto& s : p.Platforms) w.string(s);
  w.end_array();
  w.member("lang", p.Lang);
  w.key("variants").begin_array();
  for (const auto& v : p.Variants) {
    w.begin_object().member("platform", v.Platform).member("lang", v.Lang).member("text", v.Text).end_object();
  }
  w.end_array();
  w.member("media_count", p.MediaCount);
  w.key("checks").begin_object().member("errors", p.Checks.Errors).member("warnings", p.Checks.Warnings).end_object();
  w.member("created_at", contract::server_time(p.CreatedAt));
  w.end_object();
}

// Collects the rows first, then decodes them in query order. One post that does not decode fails
// the whole call, and with it the inbox.
Result<std::vector<WaitingPost>> WaitingPosts(const Context& ctx, Store& store) {
  auto rows = store::db::CollectRows(store.Query(ctx, kWaitingPosts, {}), store::db::RowToStruct<Row>);
  if (!rows) return fail(rows.error().wrap("read waiting posts"));
  std::vector<WaitingPost> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    auto p = decode(std::move(row));
    if (!p) return fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// The returned handler shares ownership of the Feed, so copies of it use the same one and it lives
// as long as the last copy.
http::Handler New(Store& store, gate::AttentionReader* attention) {
  auto f = std::make_shared<Feed>(store, attention);
  return [f](http::ResponseWriter& w, http::Request& r) { f->serve(w, r); };
}

}  // namespace morvalix::mobile::feed
