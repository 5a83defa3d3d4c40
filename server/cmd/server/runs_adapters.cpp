/*
 * Carries the run registry's calls to the thread store, memory store, event bus and suggestion
 * store, and reshapes their results where the registry declares its own types. ThreadRunStore is
 * mostly plain forwarding, so the rules for runs and threads live in the stores below it.
 * BusPublisher holds the ordering logic: AppendRecorded nests a database transaction inside a bus
 * write, so a run's row and first event are committed before the bus gets the change. Store and
 * bus failures go back to the caller as errors; only the result of AppendRunner's callback is
 * dropped.
 */
#include "server/cmd/server/runs_adapters.h"

#include <nlohmann/json.hpp>

namespace morvalix::server {

Result<std::vector<store::Attachment>> ThreadRunStore::Attachments(const Context& ctx,
                                                                   const std::vector<std::string>& ids) {
  return t_.Attachments(ctx, ids);
}

Result<store::CarriedHistory> ThreadRunStore::CarriedRuns(const Context& ctx, const std::string& thread_id,
                                                          const std::string& provider,
                                                          const std::string& exclude_run_id, bool since_last,
                                                          const store::CarriedEnough& enough) {
  return t_.CarriedRuns(ctx, thread_id, provider, exclude_run_id, since_last, enough);
}

// The store answers with its own type, so id and created are copied into the registry's Claim. A
// claim with created false is still a success here; only a failed store call becomes an error.
Result<runs::Store::Claim> ThreadRunStore::ClaimRun(const Context& ctx, const store::Run& run) {
  auto c = t_.ClaimRun(ctx, run);
  if (!c) return fail(c.error());
  return Claim{c->id, c->created};
}

Result<void> ThreadRunStore::ClearMoveHandover(const Context& ctx, const std::string& thread_id) {
  return t_.ClearMoveHandover(ctx, thread_id);
}

Result<void> ThreadRunStore::EndRun(const Context& ctx, const std::string& run_id, const std::string& outcome) {
  return t_.EndRun(ctx, run_id, outcome);
}

Result<void> ThreadRunStore::MarkSent(const Context& ctx, const std::vector<std::string>& ids,
                                      const std::string& run_id) {
  return t_.MarkSent(ctx, ids, run_id);
}

Result<void> ThreadRunStore::MoveThread(const Context& ctx, const std::string& thread_id,
                                        const std::string& project_id,
                                        const std::function<bool(const std::string&)>& folder_missing) {
  return t_.MoveThread(ctx, thread_id, project_id, folder_missing);
}

Result<std::vector<store::OpenRun>> ThreadRunStore::OpenRuns(const Context& ctx) { return t_.OpenRuns(ctx); }

// A request id without a run is not an error: the answer is a success with found false, so callers
// must test found before they use id.
Result<runs::Store::Found> ThreadRunStore::RunByRequest(const Context& ctx, const std::string& client_request_id) {
  auto f = t_.RunByRequest(ctx, client_request_id);
  if (!f) return fail(f.error());
  return Found{f->id, f->found};
}

Result<void> ThreadRunStore::SaveRunRuntime(const Context& ctx, const std::string& run_id,
                                            const store::RawJSON& raw) {
  return t_.SaveRunRuntime(ctx, run_id, raw);
}

Result<void> ThreadRunStore::SaveSession(const Context& ctx, const std::string& thread_id,
                                         const std::string& provider, const std::string& session_id) {
  return t_.SaveSession(ctx, thread_id, provider, session_id);
}

Result<std::string> ThreadRunStore::Session(const Context& ctx, const std::string& thread_id,
                                            const std::string& provider) {
  return t_.Session(ctx, thread_id, provider);
}

Result<store::ThreadTarget> ThreadRunStore::Target(const Context& ctx, const std::string& thread_id) {
  return t_.Target(ctx, thread_id);
}

Result<store::CarriedRun> ThreadRunStore::RunConversation(const Context& ctx, const std::string& run_id) {
  return t_.RunConversation(ctx, run_id);
}

Result<std::vector<std::string>> ThreadRunStore::RunsWithoutText(const Context& ctx) {
  return t_.RunsWithoutText(ctx);
}

Result<void> ThreadRunStore::SaveRunText(const Context& ctx, const std::string& run_id, const std::string& user,
                                         const std::string& assistant) {
  return t_.SaveRunText(ctx, run_id, user, assistant);
}

Result<void> ThreadRunStore::SaveCapturedRun(const Context& ctx, const std::string& run_id,
                                             const store::CapturedRun& run) {
  return t_.SaveCapturedRun(ctx, run_id, run);
}

Result<bool> ThreadRunStore::MissingMemorySave(const Context& ctx, const std::string& run_id) {
  // Running without a memory store is a valid setup, as the constructor's default is null. The
  // answer is then a successful false, not an error.
  if (memories_ == nullptr) return false;
  return memories_->MissingMemorySave(ctx, run_id);
}

Result<contract::Envelope> BusPublisher::Append(const contract::Envelope& e) { return bus_->Append(e); }

// Returns the bus's envelope together with its Stored flag. Callers should use the returned
// envelope, not e, for values the bus filled in.
Result<std::pair<contract::Envelope, bool>> BusPublisher::AppendRunner(
    const contract::Envelope& e, const std::function<Result<void>(const contract::Envelope&)>& applied) {
  // Stays empty when the caller gave no callback. Wrapping an empty applied would produce a
  // function that looks callable and throws std::bad_function_call when run.
  replay::Buffer::Apply apply;
  // The wrapper holds applied by reference, so it may run only while this call is in progress and
  // must not be kept by the bus.
  if (applied) {
    // The registry's own handling cannot fail; anything else it reports is
    // not the store's business and must not undo the stored event.
    apply = [&applied](const contract::Envelope& stored) { (void)applied(stored); };
  }
  auto r = bus_->AppendRunner(e, std::move(apply));
  if (!r) return fail(r.error());
  return std::pair{std::move(r->Envelope), r->Stored};
}

// Runs record and the event append in one database transaction, then hands the bus a single change
// record built from the stored envelope. When record or the append fails, the error leaves through
// both lambdas and the bus gets no record, so nothing is announced for a run that was not
// accepted.
Result<contract::Envelope> BusPublisher::AppendRecorded(const contract::Envelope& e,
                                                        const std::function<Result<void>(const Context&)>& record) {
  // Lives outside both lambdas: the inner one fills it, the outer one encodes it, and the method
  // returns it.
  contract::Envelope stored;
  // A write of the bus's own: it commits between the bus's batches, so the
  // acceptance takes its cursor in order with every other event, and reaches
  // subscribers only once the row it belongs to is committed with it.
  auto written = bus_->Write([&]() -> Result<std::vector<store::db::ChangeRecord>> {
    // No caller context reaches this method, so the write starts from a background context and is
    // bounded by the persist timeout alone.
    const auto ctx = Context::Background().with_timeout(replay::kPersistTimeout);
    // The transaction argument is left unnamed; record and AppendEvent are both given wctx, the
    // context of this write. A record callback that used another context would not be working with
    // the one this transaction supplied.
    auto w = db_.Write(ctx, [&](const Context& wctx, store::db::Tx&) -> Result<void> {
      // The row comes first, so a refused or failed row ends the transaction before an event is
      // appended for it.
      if (auto r = record(wctx); !r) return r;
      auto a = events_.AppendEvent(wctx, e);
      if (!a) return fail(a.error());
      // A fresh run's first event id is new; anything else is no acceptance.
      if (!a->Stored) return fail(Error("append " + e.event_id + ": already stored"));
      // From here on the stored envelope is used in place of e, since the server cursor sent to
      // subscribers is read from it.
      stored = std::move(a->Envelope);
      return {};
    });
    if (!w) return fail(w.error());
    // Encoded from the stored copy, so that the change record's text and its server_cursor field
    // describe the same event.
    auto text = contract::encode_envelope(stored, contract::Side::server);
    if (!text) return fail(text.error());
    store::db::ChangeRecord rec;
    rec.server_cursor = stored.server_cursor;
    rec.type = stored.type;
    // The last argument turns exceptions off: text that did not parse would give a discarded JSON
    // value instead of throwing through the bus's write.
    rec.envelope = nlohmann::ordered_json::parse(*text, nullptr, false);
    return std::vector<store::db::ChangeRecord>{std::move(rec)};
  });
  if (!written) return fail(written.error());
  return stored;
}

// Has three outcomes: an error when the store fails, an empty optional when there is no profile,
// and otherwise the profile with its version, its sections as text and its full JSON.
Result<std::optional<runs::RoleProfile>> SuggestionProfiles::ProjectProfile(const Context& ctx,
                                                                            const std::string& project_id,
                                                                            const std::string& worker_id) {
  auto p = store_.ProjectProfile(ctx, project_id, worker_id);
  if (!p) return fail(p.error());
  // Version 0 marks the absence of a profile. A stored version 3 passes on and comes out as 3,
  // while 0 returns a successful empty optional that callers must check for.
  if (p->version == 0) return std::optional<runs::RoleProfile>{};
  json::Writer w;
  teamprofile::write_json(w, *p);
  runs::RoleProfile out{p->role, {static_cast<std::uint64_t>(p->version), p->sections.Text()}, w.take()};
  return std::optional<runs::RoleProfile>(std::move(out));
}

}  // namespace morvalix::server
